// settings_script.h: the opening steps of a window script that works in the settings: Settings
// clicked in the main window, then the page `tab` chosen by a click on its tab once the dialog
// shows. For tests that include send_dlg.h and settings_dlg.h.
#pragma once

#include <QApplication>
#include <QElapsedTimer>
#include <QTabBar>
#include <QTabWidget>

#include "support/x11_input.h"

// Acts for `state` 0 and 1 (and moves it on); false once the page is chosen, for the script's
// own steps from 2 on.
inline bool OpenSettings(CSendDlg& window, CInputLog& input, int& state, CSettingsDlg::Tab tab)
{
    // The dialog grows to its pages just after it shows, moving the tabs: a tab is clicked once
    // the dialog has kept its size for a while.
    static QSize size;
    static QElapsedTimer kept;
    QWidget* modal = QApplication::activeModalWidget();
    auto* dialog = TopLevel<CSettingsDlg>();
    if (state == 0 && Showing(&window) && modal == &window) {
        input.Sent(Click(window.settingsButton), __LINE__);
        size = QSize();
        state = 1;
        return true;
    }
    if (state == 1 && dialog && modal == dialog && Showing(dialog)) {
        if (dialog->size() != size) {
            size = dialog->size();
            kept.start();
        }
        if (!kept.hasExpired(200))
            return true;
        auto* tabs = dialog->findChild<QTabWidget*>(QStringLiteral("settingsTabs"));
        input.Sent(ClickAt(tabs->tabBar(), tabs->tabBar()->tabRect(int(tab)).center()), __LINE__);
        state = 2;
        return true;
    }
    return state < 2;
}
