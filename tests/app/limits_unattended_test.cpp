// A provider's sending limits in the built program, run without a window against the real SMTP
// test server: settings that cannot be kept refuse the run before it connects, a limit used up by
// an earlier run ends the next one at once with status 75 and a journal to resume, and limits
// that leave room change nothing.
#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <regex>

#include "support/loopback.h"
#include "support/scratch_folder.h"
#include "support/test_files.h"
#include "support/child_server.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kUser = "mailer";
constexpr const char* kPassword = "s3cret";

struct CLimitedRun {
    int status = -1;
    std::string errors;
};

class Limits : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_NE(smtp.Port(), 0) << smtp.Failure();
        dir = scratch.Path();
        WriteList(smtp.Port());
        WriteFile(dir + "/news.msg", "From: Club <club@example.test>\r\nTo: \r\nSubject: News\r\n\r\n\r\n\r\n"
                                     "Dear Name, the club meets on Friday.\r\n");
        WriteFile(dir + "/members.csv", "Delimiter=;\r\nName;Email\r\nAda;ada@example.test\r\n"
                                        "Alan;alan@example.test\r\nGrace;grace@example.test\r\n");
    }

    void WriteList(int port)
    {
        WriteFile(dir + "/club.lst", "0\r\n127.0.0.1:" + std::to_string(port) + "\r\n127.0.0.1\r\n" + kUser + "\r\n" +
                                         kPassword + "\r\n" + dir + "/news.msg");
    }

    // The per-user settings, as the program's settings store keeps them.
    void WriteSettings(const std::string& lines)
    {
        fs::create_directories(dir + "/config/Tavrix Software Inc.");
        WriteFile(dir + "/config/Tavrix Software Inc./Quillet.conf", "[Settings]\n" + lines);
    }

    CLimitedRun Run(const std::string& arguments)
    {
        CLimitedRun run;
        run.status = RunCommand("cd '" + dir + "' && env -i PATH=/usr/bin:/bin TZ=UTC HOME='" + dir + "' XDG_CONFIG_HOME='" +
                                dir + "/config' '" QUILLET_BINARY "' " + arguments + " 2>'" + dir + "/stderr'");
        run.errors = ReadFile(dir + "/stderr");
        return run;
    }

    std::vector<std::string> Journals() const
    {
        std::vector<std::string> journals;
        if (fs::is_directory(dir + "/.local/state/quillet"))
            for (const auto& entry : fs::directory_iterator(dir + "/.local/state/quillet"))
                if (entry.path().extension() == ".journal")
                    journals.push_back(entry.path().string());
        return journals;
    }

    int Sent() const { return CountFiles(mail.Path(), ".eml"); }

    CScratchFolder scratch;
    CScratchFolder mail;
    CChildServer smtp{"smtp_server.py", {"--folder", mail.Path(), "--user", kUser, "--password", kPassword}};
    std::string dir;
};

// Each refused before the server is asked: the list names a port nobody listens on, where a
// connection would end with status 75 instead.
TEST_F(Limits, SettingsThatCannotBeKeptRefuseTheRunBeforeItConnects)
{
    const struct {
        const char* settings;
        const char* recipients;
        const char* text;
    } cases[] = {
        {"Sending%20hours=nine to five\n", "ada@example.test",
         "Sending hours \"nine to five\" cannot be read: write them as HH:MM-HH:MM, for example 09:00-17:00"},
        {"Sending%20hours=08:00-25:00\n", "ada@example.test",
         "Sending hours \"08:00-25:00\" cannot be read: write them as HH:MM-HH:MM, for example 09:00-17:00"},
        {"Sending%20hours=09:00-09:00\n", "ada@example.test",
         "Sending hours \"09:00-09:00\" never open: the start and the end are the same time"},
        {"Copies%20per%20hour=-5\n", "ada@example.test", "A sending limit cannot be negative: Copies per hour = -5"},
        // One batch of three where the day allows two recipients: no copy could ever go.
        {"Recipients%20per%20day=2\n", "ada@example.test, alan@example.test, grace@example.test",
         "A copy to 3 recipients can never go: the limit is 2 recipients a day"},
        {"Retries=-1\n", "ada@example.test", "Retries cannot be negative: -1"},
    };
    WriteList(ClosedPort());
    for (const auto& c : cases) {
        WriteSettings(c.settings);
        const CLimitedRun run = Run(std::string("club.lst '") + c.recipients + "' news");
        EXPECT_EQ(run.status, 2) << c.settings;
        EXPECT_EQ(run.errors, std::string("quillet: ") + c.text + ". Nothing was sent.\n") << c.settings;
    }
    EXPECT_EQ(Journals().size(), 0u);
}

// A personalized copy goes to its member and every Cc and Bcc: that is the copy the daily
// recipients must allow, while one recipient per copy fits the same limit.
TEST_F(Limits, APersonalizedCopyCountsItsCcAndBcc)
{
    WriteSettings("Recipients%20per%20day=2\n");
    WriteFile(dir + "/news.msg", "From: Club <club@example.test>\r\nTo: \r\nSubject: News\r\nCc: board@example.test\r\n"
                                 "Bcc: archive@example.test\r\n\r\n\r\n\r\nDear Name.\r\n");
    const CLimitedRun refused = Run("club.lst ./members.csv news");
    EXPECT_EQ(refused.status, 2);
    EXPECT_EQ(refused.errors, "quillet: A copy to 3 recipients can never go: the limit is 2 recipients a day. "
                              "Nothing was sent.\n");
    EXPECT_EQ(Sent(), 0);
    EXPECT_EQ(Journals().size(), 0u);
}

// Limits with room to spare send the run as without them, and the journal names the server they
// counted for.
TEST_F(Limits, LimitsThatLeaveRoomSendEverything)
{
    WriteSettings("Copies%20per%20minute=5\nCopies%20per%20hour=100\nCopies%20per%20day=1000\n"
                  "Recipients%20per%20day=1000\nRetries=2\n");
    const CLimitedRun run = Run("club.lst ./members.csv news");
    EXPECT_EQ(run.status, 0) << run.errors;
    EXPECT_EQ(run.errors, "");
    EXPECT_EQ(Sent(), 3);
    ASSERT_EQ(Journals().size(), 1u);
    EXPECT_NE(ReadFile(Journals()[0]).find("\"127.0.0.1:" + std::to_string(smtp.Port()) + "\""), std::string::npos);
}

// The day's one copy went in an earlier run: the next run learns it from that run's journal, sends
// nothing and ends at once, naming its own journal and when it may go on; --resume of that
// journal does the same until the day has passed.
TEST_F(Limits, ADailyLimitUsedUpByAnEarlierRunEndsTheNextAtOnce)
{
    WriteSettings("Copies%20per%20day=1\n");
    const CLimitedRun first = Run("club.lst ada@example.test news");
    ASSERT_EQ(first.status, 0) << first.errors;
    ASSERT_EQ(Journals().size(), 1u);
    const std::string earlier = Journals()[0];

    const CLimitedRun next = Run("club.lst alan@example.test news");
    EXPECT_EQ(next.status, 75) << next.errors;
    EXPECT_EQ(Sent(), 1);
    EXPECT_NE(next.errors.find("Daily limit of 1 copies reached: going on at "), std::string::npos) << next.errors;
    std::smatch named;
    ASSERT_TRUE(std::regex_search(next.errors, named, std::regex("quillet --resume (\\S+\\.journal) "))) << next.errors;
    const std::string journal = named[1].str();
    EXPECT_NE(journal, earlier);
    EXPECT_TRUE(fs::exists(journal));

    const CLimitedRun resumed = Run("--resume '" + journal + "'");
    EXPECT_EQ(resumed.status, 75) << resumed.errors;
    EXPECT_NE(resumed.errors.find("Daily limit of 1 copies reached: going on at "), std::string::npos)
        << resumed.errors;
    EXPECT_EQ(Sent(), 1);
}

// Outside its sending hours, with the opening more than the hour a run without a window waits
// away, a run ends at once (status 75, its journal named): it never connected to the SMTP server,
// logged in to the POP3 server (as it does after a refused connection) or ran the password
// command.
TEST_F(Limits, OutsideTheSendingHoursARunEndsBeforeItConnects)
{
    CConnectionCounter smtpPort, popPort;
    WriteFile(dir + "/club.lst", "0\r\n127.0.0.1:" + std::to_string(smtpPort.Port()) + "\r\npop3://127.0.0.1:" +
                                     std::to_string(popPort.Port()) + "\r\n" + kUser + "\r\n" + kPassword + "\r\n" +
                                     dir + "/news.msg");
    WriteFile(dir + "/secret.sh", "touch '" + dir + "/asked'\necho " + kPassword + "\n");
    // Two hours from now, in the run's time zone.
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    gmtime_r(&now, &utc);
    char hours[16];
    std::snprintf(hours, sizeof hours, "%02d:%02d-%02d:%02d", (utc.tm_hour + 2) % 24, utc.tm_min, (utc.tm_hour + 3) % 24,
                  utc.tm_min);
    WriteSettings(std::string("Sending%20hours=") + hours + "\nPassword%20command=/bin/sh " + dir + "/secret.sh\n");
    const CLimitedRun run = Run("club.lst ada@example.test news");
    EXPECT_EQ(run.status, 75) << run.errors;
    EXPECT_NE(run.errors.find(std::string("Outside the sending hours ") + hours + ": going on at "), std::string::npos)
        << run.errors;
    EXPECT_NE(run.errors.find("quillet --resume "), std::string::npos) << run.errors;
    EXPECT_EQ(smtpPort.Connections(), 0);
    EXPECT_EQ(popPort.Connections(), 0);
    EXPECT_FALSE(fs::exists(dir + "/asked"));
}

// The journals are the record of what went: when their folder cannot be read, a run with a limit
// refuses rather than guess.
TEST_F(Limits, JournalsThatCannotBeCountedRefuseTheRun)
{
    WriteSettings("Copies%20per%20hour=10\n");
    fs::create_directories(dir + "/.local/state");
    WriteFile(dir + "/.local/state/quillet", "not a folder");
    const CLimitedRun run = Run("club.lst ada@example.test news");
    EXPECT_EQ(run.status, 2) << run.errors;
    EXPECT_EQ(run.errors.rfind("quillet: The journals in " + dir + "/.local/state/quillet cannot be read (Not a directory)", 0),
              0u)
        << run.errors;
    EXPECT_EQ(Sent(), 0);
}

}  // namespace
