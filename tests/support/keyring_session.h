// keyring_session.h: a D-Bus session of the test's own, with a desktop keyring in the state a test
// asks for: gnome-keyring's secrets unlocked from a test password; gnome-keyring with no keyring
// yet, so that storing a secret makes it prompt for a new one on the display; or no Secret
// Service at all (a bus that can start no service). The session's shell ends on `cat` reading
// our end of a pipe, so the session ends with the test process whatever way that ends.
#pragma once

#include <QApplication>
#include <QTest>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "support/child_server.h"

class CKeyringSession {
public:
    enum class Keyring { Unlocked, NoneYet, Absent };

    // `folder` takes the bus's own configuration when it needs one.
    explicit CKeyringSession(Keyring keyring = Keyring::Unlocked, const std::string& folder = "/tmp")
    {
        std::string config;
        if (keyring == Keyring::Absent) {
            // No <servicedir> and no standard ones: nothing answers for org.freedesktop.secrets.
            config = folder + "/bus.conf";
            std::ofstream(config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                                     " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                                     "<busconfig><type>session</type><listen>unix:tmpdir=/tmp</listen>"
                                     "<auth>EXTERNAL</auth><policy context=\"default\">"
                                     "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                                     "<allow own=\"*\"/></policy></busconfig>\n";
        }
        const char* start = keyring == Keyring::Unlocked
                                ? "echo test | gnome-keyring-daemon --unlock --components=secrets >/dev/null; "
                            : keyring == Keyring::NoneYet ? "gnome-keyring-daemon --start --components=secrets >/dev/null; "
                                                          : "";
        const std::string script = std::string(start) + "echo \"BUS $DBUS_SESSION_BUS_ADDRESS\"; exec cat >/dev/null";
        int toSession[2], fromSession[2];
        if (::pipe2(toSession, O_CLOEXEC) != 0 || ::pipe2(fromSession, O_CLOEXEC) != 0)
            return;
        const std::string configOption = "--config-file=" + config;
        pid = ::fork();
        if (pid == 0) {
            ::dup2(toSession[0], 0);
            ::dup2(fromSession[1], 1);
            if (config.empty())
                ::execl("/usr/bin/dbus-run-session", "dbus-run-session", "--", "/bin/sh", "-c", script.c_str(),
                        static_cast<char*>(nullptr));
            else
                ::execl("/usr/bin/dbus-run-session", "dbus-run-session", configOption.c_str(), "--", "/bin/sh", "-c",
                        script.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(toSession[0]);
        ::close(fromSession[1]);
        toChild = toSession[1];
        FILE* answer = ::fdopen(fromSession[0], "r");
        char line[1024];
        if (pid > 0 && std::fgets(line, sizeof line, answer) && std::strncmp(line, "BUS ", 4) == 0)
            address = std::string(line + 4, std::strcspn(line + 4, "\n"));
        std::fclose(answer);
    }
    ~CKeyringSession()
    {
        if (toChild >= 0)
            ::close(toChild);
        if (pid > 0)
            ::waitpid(pid, nullptr, 0);
    }
    CKeyringSession(const CKeyringSession&) = delete;
    CKeyringSession& operator=(const CKeyringSession&) = delete;

    std::string address;   // empty: the session did not start

private:
    pid_t pid = -1;
    int toChild = -1;
};

// What the keyring holds for the program's item `key` (secret-tool speaks to the Secret Service
// itself, not through the program's keychain library); empty when nothing.
inline std::string KeyringItem(const std::string& key)
{
    std::string output;
    RunCommand("secret-tool lookup server Quillet user '" + key + "' 2>/dev/null", &output);
    return output;
}

// Points the desktop's folders (HOME, the XDG folders, a private runtime folder) into `dir`, so
// that settings, journals and the keyring's files stay the test's own. Called in main, before Qt
// or the keyring read the environment; the keychain library picks its backend by the desktop's
// name, and with none it uses the Secret Service.
inline void UsePrivateDesktop(const std::string& dir)
{
    setenv("HOME", dir.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (dir + "/config").c_str(), 1);
    setenv("XDG_DATA_HOME", (dir + "/data").c_str(), 1);
    setenv("XDG_STATE_HOME", (dir + "/state").c_str(), 1);
    setenv("XDG_CACHE_HOME", (dir + "/cache").c_str(), 1);
    std::filesystem::create_directory(dir + "/runtime");
    std::filesystem::permissions(dir + "/runtime", std::filesystem::perms::owner_all);
    setenv("XDG_RUNTIME_DIR", (dir + "/runtime").c_str(), 1);
    unsetenv("XDG_CURRENT_DESKTOP");
}

// Runs the QtTest class `Test` in an application of its own on `session`'s bus, at the end of
// main; 1, said on stderr, where the session did not start.
template <typename Test>
int RunOnSessionBus(const CKeyringSession& session, int argc, char** argv)
{
    if (session.address.empty()) {
        std::fprintf(stderr, "the D-Bus session with the keyring did not start\n");
        return 1;
    }
    setenv("DBUS_SESSION_BUS_ADDRESS", session.address.c_str(), 1);
    QApplication application(argc, argv);
    Test test;
    return QTest::qExec(&test, argc, argv);
}
