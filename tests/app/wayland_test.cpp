// The window on a real Wayland compositor (Weston's headless backend), as on the Wayland sessions
// of GNOME and KDE Plasma: the built program opens its window there, sends from it to the real
// SMTP test server and closes it again by itself; the protocol the client spoke shows the
// compositor took the window and the program drew into it. Run under tests/support/with-xvfb,
// whose X server stands in for the XWayland beside a session's compositor.
#include <gtest/gtest.h>

#include <QLibraryInfo>

#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <regex>
#include <sstream>

#include "support/await.h"
#include "support/child_process.h"
#include "support/sanitizer_env.h"
#include "support/scratch_folder.h"
#include "support/test_files.h"
#include "support/child_server.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kUser = "mailer";
constexpr const char* kPassword = "s3cret";
constexpr const char* kSocket = "quillet-test";

// Whether a compositor takes clients at `path`.
bool Answers(const std::string& path)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const bool answers = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return answers;
}

// Whether a line of `trace` holds a match of `pattern`.
bool AnyLine(const std::string& trace, const std::string& pattern)
{
    const std::regex expression(pattern);
    std::istringstream lines(trace);
    for (std::string line; std::getline(lines, line);)
        if (std::regex_search(line, expression))
            return true;
    return false;
}

class Wayland : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_NE(smtp.Port(), 0) << smtp.Failure();
        dir = scratch.Path();
        runtime = dir + "/runtime";
        fs::create_directories(runtime);
        fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
        weston = std::make_unique<CChildProcess>(
            std::vector<std::string>{"weston", "--backend=headless-backend.so", std::string("--socket=") + kSocket,
                                     "--idle-time=0"},
            std::vector<std::string>{"XDG_RUNTIME_DIR=" + runtime}, dir + "/weston.log");
        // A compositor that cannot start fails the test: it must never pass for want of one.
        ASSERT_TRUE(Await([&] { return !weston->Running() || Answers(runtime + "/" + kSocket); }))
            << ReadFile(dir + "/weston.log");
        ASSERT_TRUE(weston->Running()) << ReadFile(dir + "/weston.log");

        WriteFile(dir + "/note.msg", "From: Club <club@example.test>\r\nTo: \r\nSubject: Note\r\n\r\nHello\r\n");
        WriteFile(dir + "/club.lst", "0\r\n127.0.0.1:" + std::to_string(smtp.Port()) + "\r\n127.0.0.1\r\n" + kUser +
                                         "\r\n" + kPassword + "\r\n" + dir + "/note.msg");
    }

    // The built program with `display` and the list file and `arguments`, its standard error
    // returned (the client's Wayland protocol among it) and its status in `status`; `hidden` a
    // folder made empty for it, in a mount namespace of its own. The server holds the answer to
    // the end of data until the window has drawn into a buffer (a run can be over before its
    // first frame otherwise), or from the start when `drawn` is false.
    std::string Run(const std::string& display, const std::string& arguments, const std::string& hidden = "",
                    bool drawn = true)
    {
        std::string command = "env -i " + SanitizerOptions() + "PATH=/usr/bin:/bin HOME='" + dir + "' XDG_CONFIG_HOME='" + dir +
                              "/config' XDG_STATE_HOME='" + dir + "/state' XDG_RUNTIME_DIR='" + runtime + "' " +
                              display + " WAYLAND_DEBUG=client '" QUILLET_BINARY "' club.lst " + arguments;
        if (!hidden.empty())
            command = "unshare --mount sh -c \"mount --bind '" + dir + "/no-platforms' '" + hidden + "' && " + command +
                      "\"";
        // A program that does not end is stopped, its group with it, and its trace shows where it stood.
        command = "timeout -k 5 150 " + command;
        fs::remove(hold);
        if (!drawn)
            WriteFile(hold, "");
        // Read through a pipe as the program writes it; its standard output goes nowhere. A window
        // that has not drawn within a minute lets the run end all the same, and the test fail.
        FILE* pipe = ::popen(("cd '" + dir + "' && " + command + " 2>&1 >/dev/null").c_str(), "r");
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        std::string trace;
        std::size_t scanned = 0;
        for (char chunk[4096]; pipe;) {
            pollfd ready{::fileno(pipe), POLLIN, 0};
            if (::poll(&ready, 1, 100) > 0) {
                const ssize_t got = ::read(::fileno(pipe), chunk, sizeof chunk);
                if (got <= 0)
                    break;
                trace.append(chunk, static_cast<std::size_t>(got));
            }
            // Whole lines only: a line cut between two reads is looked at once it is complete.
            const std::size_t complete = trace.rfind('\n');
            if (complete != std::string::npos && complete + 1 > scanned) {
                if (AnyLine(trace.substr(scanned, complete + 1 - scanned), R"(wl_surface@\d+\.attach\(wl_buffer@\d+)"))
                    WriteFile(hold, "");
                scanned = complete + 1;
            }
            if (std::chrono::steady_clock::now() > deadline && !fs::exists(hold))
                WriteFile(hold, "");
        }
        const int ended = pipe ? ::pclose(pipe) : -1;
        status = ended >= 0 && WIFEXITED(ended) ? WEXITSTATUS(ended) : -1;
        return trace;
    }

    int status = -1;

    CScratchFolder scratch;
    CScratchFolder smtpFolder;
    const std::string hold = scratch.Path() + "/release";
    CChildServer smtp{"smtp_server.py",
                      {"--folder", smtpFolder.Path(), "--user", kUser, "--password", kPassword, "--hold-data", hold}};
    std::unique_ptr<CChildProcess> weston;
    std::string dir;
    std::string runtime;
};

// The window comes up on the compositor (a toplevel titled as the program, configured by Weston,
// a buffer drawn and committed), the run goes out from it, and the program closes it and ends
// with status 0, no Qt warning on the way: on GNOME and on KDE Plasma, with WAYLAND_DISPLAY alone
// or an X display beside it.
TEST_F(Wayland, TheWindowComesUpOnTheCompositorAndClosesCleanly)
{
    const std::string x11 = "DISPLAY='" + std::string(std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "") + "'";
    ASSERT_NE(x11, "DISPLAY=''") << "run under tests/support/with-xvfb";
    const struct {
        const char* name;
        std::string session;
    } cases[] = {
        {"GNOME, Wayland alone", "XDG_CURRENT_DESKTOP=GNOME XDG_SESSION_TYPE=wayland"},
        {"GNOME with XWayland", "XDG_CURRENT_DESKTOP=GNOME XDG_SESSION_TYPE=wayland " + x11},
        {"KDE Plasma with XWayland", "XDG_CURRENT_DESKTOP=KDE XDG_SESSION_TYPE=wayland " + x11},
        {"WAYLAND_DISPLAY alone", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int sent = CountFiles(smtpFolder.Path(), ".eml");
        const std::string trace = Run(std::string("WAYLAND_DISPLAY=") + kSocket + " " + c.session, "ada@example.test note");
        EXPECT_EQ(status, 0) << trace.substr(trace.size() > 4000 ? trace.size() - 4000 : 0);
        EXPECT_EQ(CountFiles(smtpFolder.Path(), ".eml"), sent + 1);
        EXPECT_TRUE(AnyLine(trace, R"(xdg_toplevel@\d+\.set_title\("Quillet"\))")) << trace.substr(0, 4000);
        EXPECT_TRUE(AnyLine(trace, R"(xdg_toplevel@\d+\.set_app_id\("quillet"\))"));
        // The compositor's configure came back, and the client drew after it.
        EXPECT_TRUE(AnyLine(trace, R"(xdg_surface@\d+\.configure\(\d+\))"));
        EXPECT_TRUE(AnyLine(trace, R"(wl_surface@\d+\.attach\(wl_buffer@\d+)"));
        // The window was taken down before the program ended, not left to the process's end.
        EXPECT_TRUE(AnyLine(trace, R"(-> xdg_toplevel@\d+\.destroy\(\))"));
        // Nothing of Qt's complaints: no platform plugin that failed, no X11 tried.
        for (const char* complaint : {"qt.qpa", "xcb", "Could not", "QObject::", "Warning"})
            EXPECT_EQ(trace.find(complaint), std::string::npos) << complaint;
    }
}

// No window system to be had, with no X display: a compositor named that is gone (a session
// that ended under a timer's run) is no display, so a run goes without a window and the window
// alone is refused as without one; a compositor without Qt's Wayland platform to reach it is
// named as the reason. Status 2 and a sentence, never Qt's abort.
TEST_F(Wayland, WithoutAWindowSystemTheProgramSaysSo)
{
    ASSERT_EQ(RunCommand("unshare --mount true"), 0) << "the test hides Qt's platforms in a mount namespace of its own";
    const std::string platforms = QLibraryInfo::path(QLibraryInfo::PluginsPath).toStdString() + "/platforms";
    fs::create_directories(dir + "/no-platforms");
    const struct {
        const char* name;
        std::string display;
        const char* arguments;
        int status;
        int sent;
        std::string error;   // standard error; the run's own when empty
        std::string hide;    // a folder the program does not see
    } cases[] = {
        {"a run, the compositor gone", "WAYLAND_DISPLAY=gone", "ada@example.test note", 0, 1, "", ""},
        {"the window, the compositor gone", "WAYLAND_DISPLAY=gone", "", 2, 0,
         "quillet: No display is available: give a list file, the recipients and a message name to send without a "
         "window.\n", ""},
        {"no Qt Wayland platform", std::string("WAYLAND_DISPLAY=") + kSocket, "ada@example.test note", 2, 0,
         "quillet: The window cannot be opened: the desktop is Wayland without an X display, and Qt's Wayland "
         "platform is not installed (the package qt6-wayland)\n", platforms},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int sent = CountFiles(smtpFolder.Path(), ".eml");
        const std::string trace = Run(c.display, c.arguments, c.hide, false);
        EXPECT_EQ(status, c.status) << trace.substr(0, 4000);
        EXPECT_EQ(CountFiles(smtpFolder.Path(), ".eml"), sent + c.sent);
        EXPECT_FALSE(AnyLine(trace, "xdg_toplevel"));
        if (!c.error.empty()) {
            EXPECT_EQ(trace, c.error);
        }
    }
}

}  // namespace
