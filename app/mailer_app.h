// app/mailer_app.h: start-up. Roots the settings store, loads the language library beside the
// executable, takes up to three command-line tokens (list file, recipients, message name) and
// runs the main window; with recipients and a message name the run is unattended.
//
// Without a display there is no window at all: an unattended run sends with its texts on standard
// error, and anything else is refused. The exit status is 0 when the message was sent (or the
// window was simply closed) and 2 when an unattended run did not send.
//
// `--preview FOLDER` before the tokens writes every copy into FOLDER instead of sending it, with
// or without a display.
#pragma once

#include <string>

struct CCommandLine {
    std::string listName;
    std::string toText;
    std::string messageName;
    bool preview = false;
    std::string previewFolder;
    // A token the program cannot take (an option without its value); the run is refused.
    bool malformed = false;
};

class CMailerApp {
public:
    // Returns the process exit status.
    int InitInstance(int argc, char** argv);

    static bool HasDisplay();
    static CCommandLine ParseArguments(int argc, char** argv);

private:
    int RunWithoutWindow(const CCommandLine& line);
    int RunWindow(int argc, char** argv, const CCommandLine& line);
};
