// The window as a module of its own (see CMailerApp::OpenWindow): its one entry point parses the
// command line again and runs the main window.
#include "mailer_app.h"

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <QApplication>
#include <QFileInfo>
#include <QLibraryInfo>

#include "about_dlg.h"
#include "console_ui.h"
#include "language_library.h"
#include "platform/files.h"
#include "qt_settings_store.h"
#include "qt_ui.h"
#include "app_texts.h"
#include "desktop_texts.h"
#include "platform/text.h"
#include "register_texts.h"
#include "run_notice.h"
#include "send_dlg.h"

namespace {

// Why the window cannot open where Qt would abort: a Wayland desktop without an X display, and
// without Qt's Wayland platform to reach its compositor. Qt itself takes Wayland wherever a
// compositor is named (with X11 behind it when there is an X display), so nothing else needs
// choosing here. Empty when Qt can go ahead, or was told what to use.
std::string WindowSystemMissing(const CCommandLine& line)
{
    if (line.platformGiven || !qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") ||
        !qEnvironmentVariableIsEmpty("DISPLAY") || !CMailerApp::CompositorAnswers())
        return {};
    QStringList folders = qEnvironmentVariable("QT_PLUGIN_PATH").split(QLatin1Char(':'), Qt::SkipEmptyParts);
    folders << QLibraryInfo::path(QLibraryInfo::PluginsPath);
    for (const QString& folder : folders)
        if (QFileInfo::exists(folder + QStringLiteral("/platforms/libqwayland-generic.so")))
            return {};
    return FillText(kTextNoWindowModule, DesktopText(kTextNoWaylandPlugin));
}

// The main window from opening to closing, and the status the program ends with.
int RunMainWindow(const CCommandLine& line)
{
    CQtSettingsStore settings;
    CSendDlg window(settings);
    window.listName = QString::fromLocal8Bit(line.listName.c_str());
    window.toText = QString::fromLocal8Bit(line.toText.c_str());
    window.messageName = QString::fromLocal8Bit(line.messageName.c_str());
    window.runOptions = line.run;
    window.OnInitDialog();
    const int result = window.exec();
    // A notification of the run's end still on its way gets a moment to reach the desktop.
    CRunNotice::Flush(2000);
    if (!window.unattended)
        return kExitSent;
    if (result == kResultSent)
        return kExitSent;
    if (!window.failureText.empty())
        PrintError(window.failureText);
    return FailedStatus(window.temporaryFailure);
}

int RunWindow(int argc, char** argv, const CCommandLine& line)
{
    if (const std::string missing = WindowSystemMissing(line); !missing.empty()) {
        PrintError(missing);
        return kExitFailed;
    }
    // A compositor named that does not answer, and an X display: X11 as always, without Qt trying
    // Wayland first and complaining of it. Given as Qt's own option, so that programs the window
    // starts (a browser) still choose for themselves.
    std::vector<char*> arguments(argv, argv + argc);
    char option[] = "-platform", x11[] = "xcb";
    if (!line.platformGiven && qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && !qEnvironmentVariableIsEmpty("DISPLAY") &&
        !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY") && !CMailerApp::CompositorAnswers())
        arguments.insert(arguments.begin() + 1, {option, x11});
    int count = static_cast<int>(arguments.size());
    arguments.push_back(nullptr);
    QApplication application(count, arguments.data());
    application.setWindowIcon(ApplicationIcon());
    // The desktop entry the window belongs to: its Wayland app id, and the one notifications name.
    QGuiApplication::setDesktopFileName(QStringLiteral("quillet"));
    CQtUserInterface startupUi;
    InstallLanguageLibrary(LanguageLibrary(), ExecutableFolder(), startupUi);

    const int status = RunMainWindow(line);
    // Qt 6.4's Wayland platform can wait for good while taking down its connection to the
    // compositor (its event thread waits for a read the main thread never finishes). Every window
    // is gone and every file written by now: the process ends here, short of that teardown.
    if (QGuiApplication::platformName() == QLatin1String("wayland")) {
        std::fflush(nullptr);
        std::_Exit(status);
    }
    return status;
}

} // namespace

extern "C" __attribute__((visibility("default"))) int QuilletWindowMain(int argc, char** argv)
{
    RegisterTexts();
    std::setlocale(LC_TIME, "");
    return RunWindow(argc, argv, CMailerApp::ParseArguments(argc, argv));
}
