// settings_script.h: the opening steps of a window script that works in the settings: Settings
// clicked in the main window, then the page `tab` chosen by a click on its tab once the dialog
// shows, once it has stopped growing. For tests that include send_dlg.h and settings_dlg.h.
#pragma once

#include <QApplication>
#include <QElapsedTimer>
#include <QPointer>
#include <QTabBar>
#include <QTabWidget>

#include <functional>

#include "support/x11_input.h"

// Whether `dialog` has kept its size for 200 ms: the settings grow to their pages just after they
// show, moving what is on them under a click.
inline bool KeptItsSize(QWidget* dialog)
{
    static QPointer<QWidget> watched;
    static QSize size;
    static QElapsedTimer kept;
    if (watched != dialog || dialog->size() != size) {
        watched = dialog;
        size = dialog->size();
        kept.start();
    }
    return kept.hasExpired(200);
}

// Acts for `state` 0 and 1 (and moves it on); false once the page is chosen, for the script's
// own steps from 2 on.
inline bool OpenSettings(CSendDlg& window, CInputLog& input, int& state, CSettingsDlg::Tab tab)
{
    QWidget* modal = QApplication::activeModalWidget();
    auto* dialog = TopLevel<CSettingsDlg>();
    if (state == 0 && Showing(&window) && modal == &window) {
        input.Sent(Click(window.settingsButton), __LINE__);
        state = 1;
        return true;
    }
    if (state == 1 && dialog && modal == dialog && Showing(dialog)) {
        if (!KeptItsSize(dialog))
            return true;
        auto* tabs = dialog->findChild<QTabWidget*>(QStringLiteral("settingsTabs"));
        input.Sent(ClickAt(tabs->tabBar(), tabs->tabBar()->tabRect(int(tab)).center()), __LINE__);
        state = 2;
        return true;
    }
    return state < 2;
}

// The main window opened on `list`, and the step its script has reached: how most window tests
// start. Set the window up further through `window` before Run.
class CMainWindowScript {
public:
    CMainWindowScript(CSettingsStore& settings, const QString& list) : window(settings)
    {
        window.listName = list;
        window.OnInitDialog();
    }

    // Runs the window modally with `step(window, state)` called as RunScript calls its step;
    // whether the script finished within `limitMs`.
    bool Run(const std::function<bool(CSendDlg&, int&)>& step, int limitMs = 60000)
    {
        return RunScript(window, [&] { return step(window, state); }, limitMs);
    }

    // Where the script stopped, for the test's failure.
    QString Stopped() const { return QStringLiteral("stopped at step %1").arg(state); }

    CSendDlg window;
    int state = 0;
};
