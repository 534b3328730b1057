// Sign-in settings in unattended runs of the built program: the password command against the
// real SMTP server, and its failures ending the run before any connection.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/loopback.h"
#include "support/scratch_folder.h"
#include "support/test_files.h"
#include "support/child_server.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kUser = "mailer";
constexpr const char* kPassword = "s3cret-from-the-command";

class SignInUnattended : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_NE(smtp.Port(), 0) << smtp.Failure();
        dir = scratch.Path();
        WriteFile(dir + "/welcome.msg", "From: Club <club@example.test>\r\nTo: \r\nSubject: Welcome\r\n\r\nHello\r\n");
        WriteList("127.0.0.1:" + std::to_string(smtp.Port()), "not the password");
    }

    void WriteList(const std::string& smtpServer, const std::string& password)
    {
        WriteFile(dir + "/club.lst", "0\r\n" + smtpServer + "\r\n127.0.0.1\r\n" + kUser + "\r\n" + password + "\r\n" + dir +
                                         "/welcome.msg");
    }

    // The command as the settings file keeps it: through a script, so no quoting is needed.
    void SetCommand(const std::string& script)
    {
        WriteFile(dir + "/secret.sh", script);
        fs::create_directories(dir + "/config/Tavrix Software Inc.");
        WriteFile(dir + "/config/Tavrix Software Inc./Quillet.conf",
                  "[Settings]\nPassword%20command=/bin/sh " + dir + "/secret.sh\n");
    }

    int Run(std::string& errorText)
    {
        const std::string command = "cd '" + dir + "' && env -i PATH=/usr/bin:/bin HOME='" + dir + "' XDG_CONFIG_HOME='" +
                                    dir + "/config' QUILLET_POP3_PORT=" + std::to_string(ClosedPort()) +
                                    " '" QUILLET_BINARY "' club.lst ada@example.test welcome 2>'" + dir + "/stderr' >/dev/null";
        const int status = RunCommand(command);
        errorText = ReadFile(dir + "/stderr");
        return status;
    }

    CScratchFolder scratch;
    CScratchFolder smtpFolder;
    CChildServer smtp{"smtp_server.py", {"--folder", smtpFolder.Path(), "--user", kUser, "--password", kPassword}};
    std::string dir;
};

// The list file's password is wrong: only the command's gets the copy through.
TEST_F(SignInUnattended, PasswordCommandGivesThePassword)
{
    SetCommand(std::string("echo 'unlocking' >&2\nprintf '%s\\nsecond line\\n' '") + kPassword + "'\n");
    std::string errorText;
    EXPECT_EQ(Run(errorText), 0) << errorText;
    EXPECT_EQ(CountFiles(smtpFolder.Path(), ".eml"), 1);
}

// Each failure ends the run with status 2 and its text before any connection: the server
// setting names a closed port, whose text ("Unable to connect", status 75) would come otherwise.
TEST_F(SignInUnattended, FailingCommandEndsTheRunBeforeConnecting)
{
    WriteList("127.0.0.1:" + std::to_string(ClosedPort()), "not the password");
    const struct {
        const char* script;
        const char* text;
    } cases[] = {
        {"echo 'gpg: decryption failed: No secret key' >&2\nexit 2\n",
         "quillet: The password command failed with exit status 2: gpg: decryption failed: No secret key\n"},
        {"echo\n", "quillet: The password command wrote no password\n"},
    };
    for (const auto& c : cases) {
        SetCommand(c.script);
        std::string errorText;
        EXPECT_EQ(Run(errorText), 2) << c.script;
        EXPECT_EQ(errorText, c.text);
    }
}

}  // namespace
