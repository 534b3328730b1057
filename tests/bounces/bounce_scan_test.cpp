// The bounce scan against a real Dovecot mailbox (what is recognised, listed, deleted and left
// byte for byte) and against scripted servers for what a real one will not do on cue: a
// connection lost in the middle, and a list that cannot be written.
#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>

#include "bounces/bounce_scan.h"
#include "bounces/do_not_send.h"
#include "support/scratch_folder.h"
#include "support/test_files.h"
#include "transport/child_server.h"
#include "pop3/pop3_session.h"
#include "transport/scripted_server.h"
#include "transport/transport_test_support.h"

namespace {

namespace fs = std::filesystem;

constexpr std::time_t kDay = 1797120000;   // 2026-12-13 00:00 UTC

std::string Fixture(const std::string& name) { return ReadFile(std::string(QUILLET_TEST_DATA) + "/bounces/data/" + name); }

std::string Crlf(const std::string& text)
{
    std::string out;
    for (char c : text) {
        if (c == '\n')
            out += '\r';
        out += c;
    }
    return out;
}

// Every message file of a Maildir, by content: Dovecot renames a file it has read, never changes it.
std::multiset<std::string> Messages(const std::string& maildir)
{
    std::multiset<std::string> all;
    for (const char* sub : {"/new", "/cur"})
        if (fs::exists(maildir + sub))
            for (const auto& entry : fs::directory_iterator(maildir + sub))
                all.insert(ReadFile(entry.path().string()));
    return all;
}

class RealMailbox : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(folder.Path().empty());
        maildir = folder.Path() + "/mail/ann";
        for (const char* sub : {"/new", "/cur", "/tmp"})
            fs::create_directories(maildir + sub);
        int n = 0;
        for (const char* name : {"ordinary.eml", "hard.eml", "lookalike.eml", "forwarded.eml", "delayed.eml",
                                 "feedback.eml", "ordinary.eml"})
            WriteFile(maildir + "/new/100" + std::to_string(n++) + ".M1P1.host", Fixture(name));
        if (::getuid() == 0)   // the mail processes run as nobody
            for (const auto& entry : fs::recursive_directory_iterator(folder.Path() + "/mail"))
                (void)!::chown(entry.path().c_str(), ::getpwnam("nobody")->pw_uid, static_cast<gid_t>(-1));
        (void)!::chown((folder.Path() + "/mail/ann").c_str(), ::getuid() == 0 ? ::getpwnam("nobody")->pw_uid : ::getuid(),
                       static_cast<gid_t>(-1));
        server = std::make_unique<CChildServer>(
            "pop3_server.py", std::vector<std::string>{"--folder", folder.Path(), "--user", "ann", "--password", "s3cret"});
        ASSERT_NE(server->Port(), 0) << server->Failure();
        listPath = lists.Path() + "/do-not-send.txt";
        WriteFile(listPath, "# by hand\nslow@quillet.test\tasked\t2026-01-01\n");
        fs::create_directories(journals.Path());
        WriteFile(journals.Path() + "/20261213T100000Z-77.journal", "{}\n");
    }

    bool Scan(bool dryRun, CBounceSummary& summary, std::string& failure)
    {
        CPop3Session pop("127.0.0.1", server->Port(), "ann", "s3cret");
        pop.SetLimits(PatientLimits());
        CDoNotSendList list;
        EXPECT_TRUE(list.Load(listPath, failure)) << failure;
        CBounceScan scan(pop, list, journals.Path(), kDay);
        const bool done = scan.Run(dryRun, summary);
        failure = scan.Failure().text;
        return done;
    }

    CScratchFolder folder;
    CScratchFolder lists;
    CScratchFolder journals;
    std::string maildir;
    std::string listPath;
    std::unique_ptr<CChildServer> server;
};

TEST_F(RealMailbox, OnlyRecognisedReportsAreListedAndDeleted)
{
    const std::multiset<std::string> before = Messages(maildir);
    const std::string listBefore = ReadFile(listPath);
    CBounceSummary summary;
    std::string failure;

    ASSERT_TRUE(Scan(true, summary, failure)) << failure;
    EXPECT_EQ(summary.read, 7u);
    EXPECT_EQ(summary.deleted, 3u);
    EXPECT_EQ(Messages(maildir), before);
    EXPECT_EQ(ReadFile(listPath), listBefore);

    ASSERT_TRUE(Scan(false, summary, failure)) << failure;
    EXPECT_EQ(summary.read, 7u);
    EXPECT_EQ(summary.hard, 1u);
    EXPECT_EQ(summary.soft, 2u);
    EXPECT_EQ(summary.unsubscribes, 1u);
    EXPECT_EQ(summary.added, 2u);
    EXPECT_EQ(summary.leftAlone, 4u);
    EXPECT_EQ(summary.deleted, 3u);
    // The delay came to a VERP address of a run whose journal is here; the others name none.
    EXPECT_EQ(summary.runs, (std::map<std::string, std::pair<std::size_t, std::size_t>>{
                                {"20261213T100000Z-77.journal", {0, 1}}}));
    EXPECT_EQ(summary.unmatchedHard, 1u);
    EXPECT_EQ(BounceSummaryText(summary, false),
              "Messages read: 7. Bounces recognised: 1 hard, 2 soft. Unsubscribes: 1.\n"
              "Addresses added to the do-not-send list: 2. Messages left alone: 4. Reports deleted: 3.\n"
              "Run 20261213T100000Z-77.journal: 0 hard, 1 soft.\n"
              "Not matched to a run: 1 hard, 1 soft.");
    EXPECT_EQ(ReadFile(listPath), listBefore + "Nobody1@quillet.test\tbounce 5.1.1\t2026-12-13\n"
                                               "Complainer@isp.example\tcomplaint\t2026-12-13\n");
    std::multiset<std::string> left = before;
    for (const char* gone : {"hard.eml", "delayed.eml", "feedback.eml"})
        left.erase(left.find(Fixture(gone)));
    EXPECT_EQ(Messages(maildir), left);

    // Nothing more to do.
    ASSERT_TRUE(Scan(false, summary, failure)) << failure;
    EXPECT_EQ(summary.read, 4u);
    EXPECT_EQ(summary.deleted, 0u);
    EXPECT_EQ(Messages(maildir), left);
}

// A mailbox of two reports, the second cut off after `second` (or whole).
CScript Mailbox(const std::string& second, bool whole)
{
    const std::string report = Crlf(Fixture("hard.eml"));
    CScript script = CScript().Send("+OK ready\r\n").Reply("+OK").Reply("+OK in").Reply("+OK 2 4000");
    script.Reply("+OK\r\n" + report + ".");
    if (!whole)
        return script.Line().Send("+OK\r\n" + second).Close();
    script.Reply("+OK\r\n" + second + ".");
    return script.Reply("+OK").Reply("+OK").Reply("+OK bye");
}

TEST(BounceScan, LostConnectionDeletesNothingAndASecondScanFinishes)
{
    CScratchFolder lists;
    const std::string listPath = lists.Path() + "/do-not-send.txt";
    const std::string other = Crlf(Fixture("delayed.eml"));
    auto scan = [&](CScript script, CBounceSummary& summary, std::string& received) {
        CScriptedServer server(std::move(script));
        CPop3Session pop("127.0.0.1", server.Port(), "ann", "pw");
        pop.SetLimits(PatientLimits());
        CDoNotSendList list;
        std::string failure;
        EXPECT_TRUE(list.Load(listPath, failure));
        CBounceScan bounceScan(pop, list, "", kDay);
        const bool done = bounceScan.Run(false, summary);
        received = server.Received();
        return done ? std::string() : bounceScan.Failure().text;
    };
    CBounceSummary summary;
    std::string received;
    EXPECT_EQ(scan(Mailbox(other.substr(0, other.size() / 2), false), summary, received),
              "The connection to the mailbox was lost: the scan stopped. Nothing was deleted that is not on the "
              "list; a second scan finishes the work.");
    EXPECT_EQ(received, "USER ann\r\nPASS pw\r\nSTAT\r\nRETR 1\r\nRETR 2\r\n");
    EXPECT_EQ(ReadFile(listPath), "Nobody1@quillet.test\tbounce 5.1.1\t2026-12-13\n");

    EXPECT_EQ(scan(Mailbox(other, true), summary, received), "");
    EXPECT_EQ(received, "USER ann\r\nPASS pw\r\nSTAT\r\nRETR 1\r\nRETR 2\r\nDELE 1\r\nDELE 2\r\nQUIT\r\n");
    EXPECT_EQ(summary.added, 0u);
    EXPECT_EQ(summary.deleted, 2u);
    EXPECT_EQ(ReadFile(listPath), "Nobody1@quillet.test\tbounce 5.1.1\t2026-12-13\n");
}

TEST(BounceScan, ListThatCannotBeWrittenDeletesNothing)
{
    CScriptedServer server(CScript().Send("+OK ready\r\n").Reply("+OK").Reply("+OK in").Reply("+OK 1 4000")
                               .Reply("+OK\r\n" + Crlf(Fixture("hard.eml")) + ".").Reply("+OK bye"));
    CPop3Session pop("127.0.0.1", server.Port(), "ann", "pw");
    pop.SetLimits(PatientLimits());
    CDoNotSendList list;
    std::string failure;
    // Missing, and in a folder nobody can make, root included.
    ASSERT_TRUE(list.Load("/proc/self/quillet/do-not-send.txt", failure)) << failure;
    CBounceScan scan(pop, list, "", kDay);
    CBounceSummary summary;
    EXPECT_FALSE(scan.Run(false, summary));
    EXPECT_EQ(scan.Failure().text.rfind("The do-not-send list could not be written (", 0), 0u) << scan.Failure().text;
    EXPECT_EQ(server.Received(), "USER ann\r\nPASS pw\r\nSTAT\r\nRETR 1\r\nQUIT\r\n");
    EXPECT_EQ(summary.deleted, 0u);
}

// A message with a line of 3 MiB (no line breaks in a whole attachment) and a report of 50 MiB:
// both read through, the report recognised and deleted, the other left.
TEST(BounceScan, LongLinesAndHugeReports)
{
    CScratchFolder lists;
    const std::string ordinary = "From: a@x.test\r\nSubject: blob\r\n\r\n" + std::string(3 * 1024 * 1024, 'A') + "\r\n";
    std::string report = Crlf(Fixture("hard.eml"));
    std::string filler;
    for (int i = 0; i < 50 * 1024 * 1024 / 78; ++i)
        filler += std::string(76, 'B') + "\r\n";
    report.insert(report.rfind("\r\n--4D2A") + 2, filler);
    CScriptedServer server(CScript().Send("+OK ready\r\n").Reply("+OK").Reply("+OK in").Reply("+OK 2 60000000")
                               .Reply("+OK\r\n" + ordinary + ".").Reply("+OK\r\n" + report + ".")
                               .Reply("+OK").Reply("+OK bye"));
    CPop3Session pop("127.0.0.1", server.Port(), "ann", "pw");
    pop.SetLimits(PatientLimits());
    CDoNotSendList list;
    std::string failure;
    ASSERT_TRUE(list.Load(lists.Path() + "/do-not-send.txt", failure));
    CBounceScan scan(pop, list, "", kDay);
    CBounceSummary summary;
    EXPECT_TRUE(scan.Run(false, summary)) << scan.Failure().text;
    EXPECT_EQ(summary.read, 2u);
    EXPECT_EQ(summary.hard, 1u);
    EXPECT_EQ(summary.leftAlone, 1u);
    EXPECT_EQ(server.Received(), "USER ann\r\nPASS pw\r\nSTAT\r\nRETR 1\r\nRETR 2\r\nDELE 2\r\nQUIT\r\n");
}

} // namespace
