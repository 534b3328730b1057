// desktop_session.h: the program's command line as a signed-in desktop user runs it: a script in
// a D-Bus session with gnome-keyring's secrets unlocked from a test password, each step's
// status, standard output and standard error kept in files beside it.
#pragma once

#include <string>

#include "support/test_files.h"
#include "support/child_server.h"

// Runs `script` (sh) in `dir` under `environment` ("env -i NAME=VALUE ..."), inside a D-Bus session
// with the keyring unlocked, or (`keyring` false) with no session bus at all; `quillet` in the
// script is `binary` with its arguments.
inline void RunDesktop(const std::string& dir, const std::string& environment, const std::string& binary,
                       const std::string& script, bool keyring = true)
{
    WriteFile(dir + "/desktop.sh",
              std::string(keyring ? "echo test | gnome-keyring-daemon --unlock --components=secrets >/dev/null\n" : "") +
                  "quillet() { '" + binary + "' \"$@\"; }\n" + script);
    RunCommand("cd '" + dir + "' && " + environment + " " + (keyring ? "dbus-run-session -- sh desktop.sh" : "sh desktop.sh") +
               " >/dev/null 2>&1");
}

// A step of such a script: `quillet arguments`, its status in NAME.status, its output in NAME.out
// and NAME.err; `environment` is put before it ("BROWSER=./browser.sh").
inline std::string DesktopStep(const std::string& name, const std::string& arguments, const std::string& environment = "")
{
    return environment + " quillet " + arguments + " >" + name + ".out 2>" + name + ".err; echo $? >" + name + ".status\n";
}
