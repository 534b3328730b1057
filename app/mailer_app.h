// app/mailer_app.h: start-up. Roots the settings store, loads the language library beside the
// executable, takes up to three command-line tokens (list file, recipients, message name) and
// runs the main window; with recipients and a message name the run is unattended.
//
// Without a display there is no window at all: an unattended run sends with its texts on standard
// error, and anything else is refused. The exit status is 0 when the message was sent (or the
// window was simply closed) and 2 when an unattended run did not send.
//
// Options come before the tokens (`--` ends them, so a list file may begin with "-"): `--help`
// and `--version` answer at once, with or without a display; `--preview FOLDER` writes every copy
// into FOLDER instead of sending it, with or without a display. `--limit N` sends the first N
// copies, `--test-to ADDRESS` the first copy to ADDRESS alone; `--resume JOURNAL` (without
// tokens, never in a window) finishes a run from its journal, `--resend-unknown` with it sends
// again the copies whose fate is unknown. `--sign-in LISTFILE` signs the list file's user in
// with OAuth 2.0 (the browser's flow with a display or $BROWSER, else a code for another device)
// and keeps the tokens in the desktop keyring. An unknown option, or one without its value, is refused
// with a short usage text and status 2. Qt's own options (-platform, -style, -stylesheet, …) are
// taken before the tokens like those of any Qt program; -platform counts as a display. A run that failed for a reason that may pass exits with// 75 (EX_TEMPFAIL) instead of 2.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "send_run.h"

class CConsoleUserInterface;
class CQtSettingsStore;

class CLanguageLibrary;

constexpr int kExitSent = 0;
constexpr int kExitFailed = 2;
constexpr int kExitTemporary = 75;   // EX_TEMPFAIL: try again later, with --resume

// The status of a run that was not sent: 75 when a resume may send the rest, else 2 (copies of
// unknown fate included: a resume would not send them, so waiting helps nothing).
inline int FailedStatus(bool temporary)
{
    return temporary ? kExitTemporary : kExitFailed;
}

// The module holding the window, and its entry point: int QuilletWindowMain(int argc, char** argv).
inline constexpr const char* kWindowModuleName = "quillet-window.so";
inline constexpr const char* kWindowMainName = "QuilletWindowMain";

// The language library outlives every window.
CLanguageLibrary& LanguageLibrary();

struct CCommandLine {
    std::string listName;
    std::string toText;
    std::string messageName;
    bool preview = false;
    std::string previewFolder;
    CRunOptions run;   // --limit, --test-to, --resume, --resend-unknown
    bool signIn = false;   // --sign-in LISTFILE: sign the list file's user in with OAuth 2.0
    std::vector<std::string> doNotSend;   // --do-not-send, in the order given
    std::vector<std::string> allow;       // --allow
    bool bounces = false;                 // --bounces LISTFILE (into listName)
    bool dryRun = false;
    bool check = false;                   // --check: the check before sending, nothing sent
    bool platformGiven = false;   // Qt's -platform: a window system named like QT_QPA_PLATFORM
    // What the command line asks for besides a run: help or the version, printed on standard
    // output; or what is wrong with it, for standard error.
    std::string help;
    std::string version;
    std::string error;
};

class CMailerApp {
public:
    // Returns the process exit status.
    int InitInstance(int argc, char** argv);

    // A window system to open the window on: an X display, a Wayland compositor that answers
    // (one named that is gone is none, so a run put off till after the session ended still goes),
    // or one named for Qt.
    static bool HasDisplay();
    // Whether a Wayland compositor takes clients at WAYLAND_DISPLAY.
    static bool CompositorAnswers();
    static CCommandLine ParseArguments(int argc, char** argv);

    // --do-not-send and --allow: the list changed, what became of each address on standard
    // output; kExitFailed when an address was not one or the list could not be read or written.
    static int EditDoNotSendList(const CCommandLine& line);

private:
    // Without a window: Qt's core application (the settings store's), the console's user
    // interface with the language library's texts, and the user's settings, for `body`.
    static int WithoutWindow(const std::function<int(CConsoleUserInterface&, CQtSettingsStore&)>& body);
    // --bounces: the scan of the list file's mailbox, its summary on standard output.
    int ScanBounces(const CCommandLine& line);
    int RunWithoutWindow(const CCommandLine& line);
    // --sign-in, --resume, and a run (or --preview, --check) named by its three tokens.
    static int SignIn(const CCommandLine& line, CConsoleUserInterface& ui, CQtSettingsStore& settings);
    static int Resume(const CCommandLine& line, CConsoleUserInterface& ui, CQtSettingsStore& settings);
    static int Run(const CCommandLine& line, CConsoleUserInterface& ui, CQtSettingsStore& settings);
    // A run's exit status, its texts on standard error.
    static int Finish(const CSendResult& result);
    // Loads the window's module and runs the main window from it.
    static int OpenWindow(int argc, char** argv);
};
