// The window as a module of its own (see CMailerApp::OpenWindow): its one entry point parses the
// command line again and runs the main window.
#include "mailer_app.h"

#include <clocale>

#include <QApplication>

#include "about_dlg.h"
#include "console_ui.h"
#include "language_library.h"
#include "platform/files.h"
#include "qt_settings_store.h"
#include "qt_ui.h"
#include "register_texts.h"
#include "send_dlg.h"

namespace {

int RunWindow(int argc, char** argv, const CCommandLine& line)
{
    QApplication application(argc, argv);
    application.setWindowIcon(ApplicationIcon());
    CQtUserInterface startupUi;
    InstallLanguageLibrary(LanguageLibrary(), ExecutableFolder(), startupUi);

    CQtSettingsStore settings;
    CSendDlg window(settings);
    window.listName = QString::fromLocal8Bit(line.listName.c_str());
    window.toText = QString::fromLocal8Bit(line.toText.c_str());
    window.messageName = QString::fromLocal8Bit(line.messageName.c_str());
    window.runOptions = line.run;
    window.OnInitDialog();
    const int result = window.exec();
    if (!window.unattended)
        return kExitSent;
    if (result == kResultSent)
        return kExitSent;
    if (!window.failureText.empty())
        PrintError(window.failureText);
    return FailedStatus(window.temporaryFailure);
}

} // namespace

extern "C" __attribute__((visibility("default"))) int QuilletWindowMain(int argc, char** argv)
{
    RegisterTexts();
    std::setlocale(LC_TIME, "");
    return RunWindow(argc, argv, CMailerApp::ParseArguments(argc, argv));
}
