// The password command: what counts as the secret, and how each way of failing is reported
// without ever showing the command's standard output.
#include <gtest/gtest.h>

#include <signal.h>

#include <functional>
#include <string>

#include "platform/user_interface.h"
#include "signin/password_command.h"
#include "support/await.h"
#include "support/process_ended.h"
#include "support/scratch_folder.h"
#include "support/test_files.h"

namespace {

struct CSecretCase {
    const char* name;
    const char* command;
    const char* secret;
};

TEST(PasswordCommand, FirstLineOfTheOutputIsTheSecret)
{
    const CSecretCase cases[] = {
        {"first of several lines", "printf 'p4ss word\\nsecond line\\n'", "p4ss word"},
        {"CRLF line end dropped", "printf 'token\\r\\n'", "token"},
        {"no line end at all", "printf 'abc'", "abc"},
        {"standard error is not the secret", "echo 'gpg: using key' >&2; echo s3cret", "s3cret"},
        // Nothing of ours to read: a command that reads standard input sees its end at once.
        {"standard input is /dev/null", "cat >/dev/null; [ \"$(readlink /proc/$$/fd/0)\" = /dev/null ] && echo in-null",
         "in-null"},
        {"long token", "head -c 5000 /dev/zero | tr '\\0' 'x'; echo", nullptr},
    };
    for (const auto& c : cases) {
        std::string secret, failure;
        EXPECT_TRUE(RunPasswordCommand(c.command, secret, failure)) << c.name << ": " << failure;
        EXPECT_EQ(secret, c.secret ? std::string(c.secret) : std::string(5000, 'x')) << c.name;
        EXPECT_EQ(failure, "") << c.name;
    }
}

struct CFailureCase {
    const char* name;
    const char* command;
    const char* failure;
};

TEST(PasswordCommand, FailuresNameTheReasonAndTheFirstErrorLine)
{
    const CFailureCase cases[] = {
        {"non-zero exit", "echo leaked-output; printf 'gpg: decryption failed\\nmore\\n' >&2; exit 3",
         "The password command failed with exit status 3: gpg: decryption failed"},
        {"non-zero exit, silent", "exit 1", "The password command failed with exit status 1"},
        {"no output", "true", "The password command wrote no password"},
        {"empty first line", "printf '\\nleaked-output\\n'", "The password command wrote no password"},
        {"empty output with a reason", "echo 'pass: mail/work is not in the password store.' >&2",
         "The password command wrote no password: pass: mail/work is not in the password store."},
        {"killed by a signal", "echo leaked-output; kill -9 $$", "The password command failed with exit status signal 9"},
        {"no such program", "/nonexistent/secret-tool lookup x",
         "The password command failed with exit status 127: /bin/sh: 1: /nonexistent/secret-tool: not found"},
    };
    for (const auto& c : cases) {
        std::string secret = "stale", failure;
        EXPECT_FALSE(RunPasswordCommand(c.command, secret, failure)) << c.name;
        EXPECT_EQ(failure, c.failure) << c.name;
        EXPECT_EQ(secret, "") << c.name;
        EXPECT_EQ(failure.find("leaked-output"), std::string::npos) << c.name;
    }
}

// The whole process group goes: a shell killed alone would leave its child holding the pipe.
TEST(PasswordCommand, HangingCommandIsKilledWithWhatItStarted)
{
    CScratchFolder scratch;
    const std::string pidFile = scratch.Path() + "/pid";
    std::string secret, failure;
    EXPECT_FALSE(RunPasswordCommand("sleep 600 & echo $! >'" + pidFile + "'; wait", secret, failure,
                                    std::chrono::milliseconds(500)));
    EXPECT_EQ(failure, "The password command did not finish within 0 seconds and was stopped");
    ASSERT_FALSE(ReadFile(pidFile).empty());
    EXPECT_TRUE(Await([&] { return ProcessEnded(pidFile); })) << "sleep still runs";
}

// Events between the loop's slices: a window's, whose Cancel is pressed once `ready` holds.
class CCancellingEvents : public CSilentUserInterface {
public:
    void ProcessEvents() override
    {
        ++calls;
        if (ready())
            cancel = 1;
    }
    std::function<bool()> ready;
    int calls = 0;
    int cancel = 0;
};

// On a loop that lets a window's events through, those events run while the command does, and
// a Cancel among them stops it at once with everything it started; no text, as nothing failed.
TEST(PasswordCommand, RunsOnTheLoopUntilCancelled)
{
    CScratchFolder scratch;
    const std::string pidFile = scratch.Path() + "/pid";
    CCancellingEvents events;
    events.ready = [&] { return events.calls >= 5 && !ReadFile(pidFile).empty(); };
    CPollLoop loop(&events);
    std::string secret = "stale", failure = "stale";
    EXPECT_FALSE(RunPasswordCommand("sleep 600 & echo $! >'" + pidFile + ".part'; mv '" + pidFile + ".part' '" +
                                        pidFile + "'; wait",
                                    secret, failure, std::chrono::seconds(60), &loop, &events.cancel));
    EXPECT_EQ(failure, "");
    EXPECT_EQ(secret, "");
    EXPECT_TRUE(Await([&] { return ProcessEnded(pidFile); })) << "sleep still runs";
}

// A background child that keeps standard output open does not hold the run up once the
// shell has answered.
TEST(PasswordCommand, ShellEndingIsEnoughWhenAChildKeepsTheOutputOpen)
{
    std::string secret, failure;
    CScratchFolder scratch;
    const std::string pidFile = scratch.Path() + "/pid";
    EXPECT_TRUE(RunPasswordCommand("sleep 600 & echo $! >'" + pidFile + "'; echo pw", secret, failure,
                                   std::chrono::seconds(20))) << failure;
    EXPECT_EQ(secret, "pw");
    const std::string pid = ReadFile(pidFile);
    if (!pid.empty())
        ::kill(std::stoi(pid), SIGKILL);
}

}  // namespace
