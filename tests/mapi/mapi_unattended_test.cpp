// Whole unattended runs of the program with the list file's Simple MAPI choice on: the provider
// beside the program hands the message to the mail system (a capture command here) and no server
// is contacted; without a provider, or with one that lacks an entry point, the run fails with
// the "no mail system" text and nothing is sent.
#include <gtest/gtest.h>

#include <filesystem>

#include "mapi_test_support.h"

namespace fs = std::filesystem;

namespace {

class MapiUnattended : public testing::Test {
protected:
    void SetUp() override
    {
        dir = scratch.Path();
        ASSERT_FALSE(dir.empty());
        fs::create_directories(capture);
        WriteFile(dir + "/welcome.msg", "From: Club <club@example.test>\r\nTo: \r\nSubject: Welcome\r\n\r\n"
                                        "Hello,\r\nsee you there.\r\n");
        // Simple MAPI on; no SMTP or POP server at all, so any attempt to connect would fail.
        WriteFile(dir + "/club.lst", "1\r\n\r\n\r\n\r\n\r\n" + dir + "/welcome.msg");
        WriteFile(dir + "/club.log", "");
    }

    int Run(const std::string& binary, const std::string& arguments = "club.lst 'a@x.test, b@x.test' welcome")
    {
        const std::string command = "cd '" + dir + "' && env -i PATH=/usr/bin:/bin HOME='" + dir +
                                    "' XDG_CONFIG_HOME='" + dir + "/config' QUILLET_SENDMAIL='" +
                                    std::string(QUILLET_TEST_DATA) + "/mapi/capture_sendmail.sh " + capture +
                                    "' '" + binary + "' " + arguments + " 2>'" + dir + "/stderr'";
        int status = RunCommand(command);
        errorText = ReadFile(dir + "/stderr");
        return status;
    }

    // A copy of the program in a folder of its own, with `provider` beside it when given.
    std::string Alone(const std::string& provider)
    {
        const std::string folder = dir + "/alone";
        fs::create_directories(folder);
        fs::copy_file(QUILLET_BINARY, folder + "/quillet", fs::copy_options::overwrite_existing);
        if (!provider.empty())
            fs::copy_file(provider, folder + "/MAPI32.DLL", fs::copy_options::overwrite_existing);
        return folder + "/quillet";
    }

    CScratchFolder scratch;
    std::string dir;
    std::string capture = scratch.Path() + "/capture";
    std::string errorText;
};

TEST_F(MapiUnattended, SendsThroughTheMailSystem)
{
    ASSERT_TRUE(fs::exists(std::string(MAPI_PROVIDER_DIR) + "/MAPI32.DLL"));
    EXPECT_EQ(Run(QUILLET_BINARY), 0) << errorText;
    EXPECT_EQ(errorText, "");
    ASSERT_EQ(CountFiles(capture, ".eml"), 1);
    // The run's To value (subject and sender) first, then the batch as blind copies.
    EXPECT_EQ(ReadFile(capture + "/1.args"), "-i\n--\nclub@example.test\na@x.test\nb@x.test\n");
    const std::string out = dir + "/check";
    ASSERT_EQ(CheckMessage(capture + "/1.eml", out), "");
    EXPECT_EQ(ReadFile(out + "/headers"), "To: Welcome <club@example.test>\nSubject: Welcome\n");
    EXPECT_EQ(ReadFile(out + "/text"), "Hello,\nsee you there.\n");

    const std::string log = ReadFile(dir + "/club.log");
    EXPECT_NE(log.find("RCPT TO: <a@x.test>\r\nRCPT TO: <b@x.test>\r\nWelcome\r\n"), std::string::npos) << log;
    EXPECT_NE(log.find("Message successfully sent at "), std::string::npos) << log;
    EXPECT_EQ(log.find("MAIL From"), std::string::npos) << log;
}

// The mail system took the copy: its journal says so, and a resume of it sends nothing again.
TEST_F(MapiUnattended, ResumingASentRunSendsNothingAgain)
{
    ASSERT_EQ(Run(QUILLET_BINARY), 0) << errorText;
    ASSERT_EQ(CountFiles(capture, ".eml"), 1);
    std::string journal;
    for (const auto& entry : fs::recursive_directory_iterator(dir + "/.local/state/quillet"))
        if (entry.path().extension() == ".journal")
            journal = entry.path();
    ASSERT_FALSE(journal.empty());
    EXPECT_EQ(Run(QUILLET_BINARY, "--resume '" + journal + "'"), 0) << errorText;
    EXPECT_EQ(CountFiles(capture, ".eml"), 1);
}

TEST_F(MapiUnattended, MissingOrIncompleteProviderSendsNothing)
{
    for (const std::string& provider : {std::string(), std::string(MAPI_INCOMPLETE_DIR) + "/MAPI32.DLL"}) {
        SCOPED_TRACE(provider.empty() ? "missing" : "incomplete");
        EXPECT_EQ(Run(Alone(provider)), 2) << errorText;
        EXPECT_NE(errorText.find("The local mail system is not available: MAPI32.DLL is missing or incomplete. "
                                 "Nothing was sent."),
                  std::string::npos)
            << errorText;
        EXPECT_EQ(CountFiles(capture, ".eml"), 0);
    }
}

}  // namespace
