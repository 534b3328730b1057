// The bounce scan against a real Dovecot mailbox (which reports answer a run, what is listed,
// deleted and left byte for byte) and against scripted servers for what a real one will not do on
// cue: a connection lost in the middle, and a list that cannot be written.
#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>

#include "bounces/bounce_scan.h"
#include "bounces/do_not_send.h"
#include "sent_journal.h"
#include "support/scratch_folder.h"
#include "support/test_files.h"
#include "transport/child_server.h"
#include "pop3/pop3_session.h"
#include "transport/scripted_server.h"
#include "transport/transport_test_support.h"

namespace {

namespace fs = std::filesystem;

constexpr std::time_t kDay = 1797120000;   // 2026-12-13 00:00 UTC
constexpr std::int64_t kDayMs = 24LL * 3600 * 1000;
constexpr std::int64_t kNowMs = kDay * 1000LL;
const char* const kRun = "20261201T090000Z-11.journal";
const char* const kVerpRun = "20261213T100000Z-77.journal";   // the tag delayed.eml came back to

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

// The journals of two runs: one from sender@quillet.test, one from before journals kept the From.
std::string OurJournals(const CScratchFolder& scratch)
{
    const std::string folder = scratch.Path() + "/journals";
    fs::create_directories(folder);
    WriteSentJournal(folder + "/" + kRun, "sender@quillet.test",
                     {{"Nobody1@quillet.test", kNowMs - 2 * kDayMs}, {"slow@quillet.test", kNowMs - 2 * kDayMs},
                      {"complainer@isp.example", kNowMs - 3 * kDayMs}, {"bare@quillet.test", kNowMs - 2 * kDayMs},
                      {"\"a b\"@quillet.test", kNowMs - 2 * kDayMs}, {"gone@quillet.test", kNowMs - 31 * kDayMs}});
    WriteSentJournal(folder + "/" + kVerpRun, "", {{"slow@quillet.test", kNowMs - 3600 * 1000}});
    return folder;
}

// A notification that `recipient` failed for good, returning `returned` as the copy's headers
// (none: it returns nothing).
std::string Report(const std::string& recipient, const std::string& returned)
{
    std::string text = "From: MAILER-DAEMON@mx.quillet.test\nTo: sender@quillet.test\nSubject: Undelivered Mail\n"
                       "MIME-Version: 1.0\nContent-Type: multipart/report; report-type=delivery-status; boundary=\"R\"\n\n"
                       "--R\nContent-Type: text/plain\n\nIt could not be delivered.\n\n"
                       "--R\nContent-Type: message/delivery-status\n\nReporting-MTA: dns; mx.quillet.test\n\n"
                       "Final-Recipient: rfc822; " + recipient + "\nAction: failed\nStatus: 5.1.1\n\n";
    if (!returned.empty())
        text += "--R\nContent-Type: text/rfc822-headers\n\n" + returned + "\n";
    return text + "--R--\n";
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

// The mailbox: what answers a run is processed, everything else stays as it was.
const struct {
    const char* name;
    const char* fixture;       // a file of tests/bounces/data, or
    const char* recipient;     // a hard bounce for this address,
    const char* returned;      // returning these headers ("": none)
    bool deleted;
    std::string Message() const { return fixture ? Fixture(fixture) : Report(recipient, returned); }
} kMailbox[] = {
    {"a person's message", "ordinary.eml", nullptr, nullptr, false},
    {"a bounce quoting the run's From", "hard.eml", nullptr, nullptr, true},
    {"a text that looks like a bounce", "lookalike.eml", nullptr, nullptr, false},
    {"a bounce forwarded by a person", "forwarded.eml", nullptr, nullptr, false},
    {"a delay come back to the run's VERP address", "delayed.eml", nullptr, nullptr, true},
    {"a complaint", "feedback.eml", nullptr, nullptr, true},
    {"a bounce that returns no headers", nullptr, "bare@quillet.test", "", true},
    {"forged: for an address no run sent to", nullptr, "victim@quillet.test", "From: Club <sender@quillet.test>", false},
    {"personal mail from another From", nullptr, "Nobody1@quillet.test", "From: Ann <ann@home.test>", false},
    {"returned headers without a From", nullptr, "bare@quillet.test", "Subject: Welcome", false},
    {"a tag that names no journal", nullptr, "Nobody1@quillet.test",
     "From: Club <sender@quillet.test>\nMessage-ID: <q.20261101T000000Z-5.1@quillet.test>", false},
    {"a copy handed over 31 days ago", nullptr, "gone@quillet.test", "From: Club <sender@quillet.test>", false},
    {"an address that could never be listed", nullptr, "\"a b\"@quillet.test", "From: Club <sender@quillet.test>", false},
    {"a person's message again", "ordinary.eml", nullptr, nullptr, false},
};

class RealMailbox : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(folder.Path().empty());
        maildir = folder.Path() + "/mail/ann";
        for (const char* sub : {"/new", "/cur", "/tmp"})
            fs::create_directories(maildir + sub);
        for (std::size_t n = 0; n < std::size(kMailbox); ++n)
            WriteFile(maildir + "/new/" + std::to_string(1000 + n) + ".M1P1.host", kMailbox[n].Message());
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
        journalFolder = OurJournals(journals);
    }

    bool Scan(bool dryRun, CBounceSummary& summary, std::string& failure)
    {
        CPop3Session pop("127.0.0.1", server->Port(), "ann", "s3cret");
        pop.SetLimits(PatientLimits());
        CDoNotSendList list;
        EXPECT_TRUE(list.Load(listPath, failure)) << failure;
        CBounceScan scan(pop, list, journalFolder, kDay);
        const bool done = scan.Run(dryRun, summary);
        failure = scan.Failure().text;
        return done;
    }

    CScratchFolder folder;
    CScratchFolder lists;
    CScratchFolder journals;
    std::string journalFolder;
    std::string maildir;
    std::string listPath;
    std::unique_ptr<CChildServer> server;
};

TEST_F(RealMailbox, OnlyReportsThatAnswerARunAreListedAndDeleted)
{
    const std::multiset<std::string> before = Messages(maildir);
    const std::string listBefore = ReadFile(listPath);
    CBounceSummary summary;
    std::string failure;

    ASSERT_TRUE(Scan(true, summary, failure)) << failure;
    EXPECT_EQ(summary.read, 14u);
    EXPECT_EQ(summary.deleted, 4u);
    EXPECT_EQ(Messages(maildir), before);
    EXPECT_EQ(ReadFile(listPath), listBefore);
    EXPECT_EQ(BounceSummaryText(summary, true),
              "Messages read: 14. Bounces recognised: 2 hard, 2 soft. Unsubscribes: 1.\n"
              "Addresses added to the do-not-send list: 3. Messages not ours, left as they were: 10. Reports deleted: 4.\n"
              "Run 20261201T090000Z-11.journal: 2 hard, 1 soft.\n"
              "Run 20261213T100000Z-77.journal: 0 hard, 1 soft.\n"
              "Would add Nobody1@quillet.test (bounce 5.1.1): the report answers run 20261201T090000Z-11.journal.\n"
              "Would add Complainer@isp.example (complaint): the report answers run 20261201T090000Z-11.journal.\n"
              "Would add bare@quillet.test (bounce 5.1.1): the report answers run 20261201T090000Z-11.journal.\n"
              "Dry run: nothing was added or deleted; the figures say what a scan would do.");

    ASSERT_TRUE(Scan(false, summary, failure)) << failure;
    EXPECT_EQ(BounceSummaryText(summary, false),
              "Messages read: 14. Bounces recognised: 2 hard, 2 soft. Unsubscribes: 1.\n"
              "Addresses added to the do-not-send list: 3. Messages not ours, left as they were: 10. Reports deleted: 4.\n"
              "Run 20261201T090000Z-11.journal: 2 hard, 1 soft.\n"
              "Run 20261213T100000Z-77.journal: 0 hard, 1 soft.");
    EXPECT_EQ(ReadFile(listPath), listBefore + "Nobody1@quillet.test\tbounce 5.1.1\t2026-12-13\n"
                                               "Complainer@isp.example\tcomplaint\t2026-12-13\n"
                                               "bare@quillet.test\tbounce 5.1.1\t2026-12-13\n");
    std::multiset<std::string> left = before;
    for (const auto& message : kMailbox)
        if (message.deleted)
            left.erase(left.find(message.Message()));
    EXPECT_EQ(Messages(maildir), left);
    for (const auto& message : kMailbox)
        EXPECT_EQ(Messages(maildir).count(message.Message()) == 0, message.deleted) << message.name;

    // Nothing more to do.
    ASSERT_TRUE(Scan(false, summary, failure)) << failure;
    EXPECT_EQ(summary.read, 10u);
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
    const std::string journals = OurJournals(lists);
    const std::string other = Crlf(Fixture("delayed.eml"));
    auto scan = [&](CScript script, CBounceSummary& summary, std::string& received) {
        CScriptedServer server(std::move(script));
        CPop3Session pop("127.0.0.1", server.Port(), "ann", "pw");
        pop.SetLimits(PatientLimits());
        CDoNotSendList list;
        std::string failure;
        EXPECT_TRUE(list.Load(listPath, failure));
        CBounceScan bounceScan(pop, list, journals, kDay);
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
    CScratchFolder journals;
    CBounceScan scan(pop, list, OurJournals(journals), kDay);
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
    CBounceScan scan(pop, list, OurJournals(lists), kDay);
    CBounceSummary summary;
    EXPECT_TRUE(scan.Run(false, summary)) << scan.Failure().text;
    EXPECT_EQ(summary.read, 2u);
    EXPECT_EQ(summary.hard, 1u);
    EXPECT_EQ(summary.notOurs, 1u);
    EXPECT_EQ(server.Received(), "USER ann\r\nPASS pw\r\nSTAT\r\nRETR 1\r\nRETR 2\r\nDELE 2\r\nQUIT\r\n");
}

} // namespace
