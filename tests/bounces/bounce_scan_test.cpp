// The bounce scan against a real Dovecot mailbox (which reports answer a run, what is listed,
// deleted and left byte for byte) and against scripted servers for what a real one will not do on
// cue: a connection lost in the middle, and a list that cannot be written.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <memory>

#include "bounces/bounce_scan.h"
#include "bounces/do_not_send.h"
#include "imap/imap_fixture.h"
#include "mime/unsubscribe_token.h"
#include "sent_journal.h"
#include "support/scratch_folder.h"
#include "support/test_files.h"
#include "support/child_server.h"
#include "pop3/pop3_session.h"
#include "support/scripted_server.h"
#include "support/transport_test_support.h"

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
                      {"\"a b\"@quillet.test", kNowMs - 2 * kDayMs}, {"gone@quillet.test", kNowMs - 31 * kDayMs},
                      {"Leaver@quillet.test", kNowMs - 40 * kDayMs}});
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

// The key the tests' unsubscribe requests are signed with.
CUnsubscribeKey TestKey()
{
    CUnsubscribeKey key;
    key.SetBytes(std::string(CUnsubscribeKey::kSize, '\x5A'));
    return key;
}

// A reply to copy `copy` of kRun's unsubscribe link, with `subject` before the token; `forged`
// spoils its MAC.
std::string Request(const std::string& subject, int copy, bool forged = false)
{
    std::string token = UnsubscribeToken(TestKey(), std::string(kRun).substr(0, std::string(kRun).find('.')), copy);
    if (forged)
        token.back() = token.back() == 'A' ? 'B' : 'A';
    return "From: Leaver <leaver@quillet.test>\nTo: leave@quillet.test\nSubject: " + subject + token + "\n\nPlease.\n";
}

// The mailbox: what answers a run is processed, everything else stays as it was, flags included.
const struct {
    const char* name;
    const char* fixture;       // a file of tests/bounces/data, or
    const char* recipient;     // a hard bounce for this address,
    const char* returned;      // returning these headers ("": none), or
    int request;               // an unsubscribe request for this copy of kRun (negative: forged)
    const char* flags;         // IMAP flags it has (Maildir letters)
    bool taken;
    std::string Message() const
    {
        if (request != 0)
            return Request(request == 7 ? "Re: unsubscribe " : "UNSUBSCRIBE ", request < 0 ? -request : request, request < 0);
        return fixture ? Fixture(fixture) : Report(recipient, returned);
    }
} kMailbox[] = {
    {"a person's message", "ordinary.eml", nullptr, nullptr, 0, "S", false},
    {"a bounce quoting the run's From", "hard.eml", nullptr, nullptr, 0, "", true},
    {"a text that looks like a bounce", "lookalike.eml", nullptr, nullptr, 0, "", false},
    {"a bounce forwarded by a person", "forwarded.eml", nullptr, nullptr, 0, "FS", false},
    {"a delay come back to the run's VERP address", "delayed.eml", nullptr, nullptr, 0, "", true},
    {"a complaint", "feedback.eml", nullptr, nullptr, 0, "", true},
    {"a bounce that returns no headers", nullptr, "bare@quillet.test", "", 0, "", true},
    {"forged: for an address no run sent to", nullptr, "victim@quillet.test", "From: Club <sender@quillet.test>", 0, "", false},
    {"personal mail from another From", nullptr, "Nobody1@quillet.test", "From: Ann <ann@home.test>", 0, "R", false},
    {"returned headers without a From", nullptr, "bare@quillet.test", "Subject: Welcome", 0, "", false},
    {"a tag that names no journal", nullptr, "Nobody1@quillet.test",
     "From: Club <sender@quillet.test>\nMessage-ID: <q.20261101T000000Z-5.1@quillet.test>", 0, "", false},
    {"a copy handed over 31 days ago", nullptr, "gone@quillet.test", "From: Club <sender@quillet.test>", 0, "", false},
    {"an address that could never be listed", nullptr, "\"a b\"@quillet.test", "From: Club <sender@quillet.test>", 0, "", false},
    {"an unsubscribe request, older than 30 days", nullptr, nullptr, nullptr, 7, "", true},
    {"a request with a forged token", nullptr, nullptr, nullptr, -7, "", false},
    {"a request for a copy no run handed over", nullptr, nullptr, nullptr, 99, "", false},
    {"a person's message again", "ordinary.eml", nullptr, nullptr, 0, "", false},
};

// Every message of a Maildir folder, by content, with its flags as IMAP keeps them (POP3
// readers may mark what they read: only the contents are compared there).
using CBox = std::multiset<std::pair<std::string, std::string>>;

struct CProtocol {
    const char* name;
    bool imap;
};

class RealMailbox : public imaptest::CImapServerTest, public ::testing::WithParamInterface<CProtocol> {
protected:
    void SetUp() override
    {
        CImapServerTest::SetUp();
        for (const auto& message : kMailbox)
            Deliver(message.Message(), message.flags);
        Start();
        listPath = lists.Path() + "/do-not-send.txt";
        WriteFile(listPath, "# by hand\nslow@quillet.test\tasked\t2026-01-01\n");
        journalFolder = OurJournals(journals);
        CUnsubscribeKey key = TestKey();
        WriteFile(lists.Path() + "/unsubscribe.key", key.Bytes());
        ::chmod((lists.Path() + "/unsubscribe.key").c_str(), 0600);
    }

    bool Scan(bool dryRun, CBounceSummary& summary, std::string& failure)
    {
        CPop3Session pop("pop3s://127.0.0.1", Port("pop3s"), imaptest::kUser, imaptest::kPassword);
        pop.SetLimits(PatientLimits());
        const std::unique_ptr<CScanMailbox> mailbox =
            GetParam().imap ? MakeImapScanMailbox(Login(), imaptest::kFolder, lists.Path() + "/mailboxes.json")
                            : MakePop3ScanMailbox(pop);
        CDoNotSendList list;
        EXPECT_TRUE(list.Load(listPath, failure)) << failure;
        CBounceScan scan(*mailbox, list, journalFolder, kDay);
        scan.SetUnsubscribeKeyPath(lists.Path() + "/unsubscribe.key");
        const bool done = scan.Run(dryRun, summary);
        failure = scan.Failure().text;
        return done;
    }

    // The messages left in the inbox and, on IMAP, those in the folder, with their flags.
    CBox Inbox() { return Contents(Messages()); }
    CBox Contents(const std::multimap<std::string, std::string>& messages)
    {
        CBox box;
        for (const auto& [content, flags] : messages)
            box.emplace(content, GetParam().imap ? flags : "");
        return box;
    }

    CScratchFolder lists;
    CScratchFolder journals;
    std::string journalFolder;
    std::string listPath;
};

TEST_P(RealMailbox, OnlyWhatAnswersARunIsListedAndTakenOut)
{
    const CBox before = Inbox();
    const std::string listBefore = ReadFile(listPath);
    CBounceSummary summary;
    std::string failure;
    const std::string taken = GetParam().imap ? "Messages moved to \"Quillet Processed\": 5.\n" : "Messages deleted: 5.\n";
    const std::string figures = "Messages read: 17. Bounces recognised: 2 hard, 2 soft. Unsubscribes: 2.\n"
                                "Addresses added to the do-not-send list: 4. Not ours, left as they were: 7. "
                                "Other messages left alone: 5.\n" + taken +
                                "Run 20261201T090000Z-11.journal: 2 hard, 1 soft.\n"
                                "Run 20261213T100000Z-77.journal: 0 hard, 1 soft.";

    ASSERT_TRUE(Scan(true, summary, failure)) << failure;
    EXPECT_EQ(BounceSummaryText(summary, true),
              figures + "\n"
              "Would add Nobody1@quillet.test (bounce 5.1.1): the report answers run 20261201T090000Z-11.journal.\n"
              "Would add Complainer@isp.example (complaint): the report answers run 20261201T090000Z-11.journal.\n"
              "Would add bare@quillet.test (bounce 5.1.1): the report answers run 20261201T090000Z-11.journal.\n"
              "Would add Leaver@quillet.test (unsubscribed): the unsubscribe request answers run 20261201T090000Z-11.journal.\n"
              "Dry run: nothing was added, moved or deleted; the figures say what a scan would do.");
    EXPECT_EQ(Inbox(), before);
    EXPECT_EQ(ReadFile(listPath), listBefore);
    EXPECT_FALSE(fs::exists(lists.Path() + "/mailboxes.json"));

    ASSERT_TRUE(Scan(false, summary, failure)) << failure;
    EXPECT_EQ(BounceSummaryText(summary, false), figures);
    EXPECT_EQ(ReadFile(listPath), listBefore + "Nobody1@quillet.test\tbounce 5.1.1\t2026-12-13\n"
                                               "Complainer@isp.example\tcomplaint\t2026-12-13\n"
                                               "bare@quillet.test\tbounce 5.1.1\t2026-12-13\n"
                                               "Leaver@quillet.test\tunsubscribed\t2026-12-13\n");
    CBox left = before, moved;
    for (const auto& message : kMailbox) {
        if (!message.taken)
            continue;
        left.erase(left.find({message.Message(), message.flags}));
        moved.emplace(message.Message(), "");
    }
    EXPECT_EQ(Inbox(), left);
    EXPECT_EQ(Contents(Messages(imaptest::kFolder)), GetParam().imap ? moved : CBox());

    // Nothing more to do: IMAP reads nothing it has read; POP3 reads what is left and leaves it.
    ASSERT_TRUE(Scan(false, summary, failure)) << failure;
    EXPECT_EQ(summary.read, GetParam().imap ? 0u : 12u);
    EXPECT_EQ(summary.added + summary.taken, 0u);
    EXPECT_EQ(Inbox(), left);
}

INSTANTIATE_TEST_SUITE_P(Protocols, RealMailbox,
                         ::testing::Values(CProtocol{"Pop3", false}, CProtocol{"Imap", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The scan of an IMAP inbox whose move is cut off, or whose folder cannot be made, or that a
// new UIDVALIDITY makes new: what was learned stays listed, nothing is moved twice or listed
// twice, and the next scan finishes.
class ImapScan : public imaptest::CImapServerTest {
protected:
    void SetUp() override
    {
        CImapServerTest::SetUp();
        Deliver(Fixture("hard.eml"));
        Deliver(Fixture("ordinary.eml"), "FS");
        Deliver(Request("Re: unsubscribe ", 7));
        journalFolder = OurJournals(lists);
        WriteFile(lists.Path() + "/unsubscribe.key", TestKey().Bytes());
        ::chmod((lists.Path() + "/unsubscribe.key").c_str(), 0600);
    }

    // A scan through the port `port` moving to `folder`: "" when it went through, else its failure.
    std::string Scan(CBounceSummary& summary, const std::string& port = "imaps",
                     const std::string& folderName = imaptest::kFolder)
    {
        const std::unique_ptr<CScanMailbox> mailbox = MakeImapScanMailbox(Login(port), folderName, lists.Path() + "/mailboxes.json");
        CDoNotSendList list;
        std::string failure;
        EXPECT_TRUE(list.Load(lists.Path() + "/do-not-send.txt", failure)) << failure;
        CBounceScan scan(*mailbox, list, journalFolder, kDay);
        scan.SetUnsubscribeKeyPath(lists.Path() + "/unsubscribe.key");
        return scan.Run(false, summary) ? std::string() : scan.Failure().text;
    }

    std::string List() { return ReadFile(lists.Path() + "/do-not-send.txt"); }

    using CBox = std::multimap<std::string, std::string>;
    const std::string listed = "Nobody1@quillet.test\tbounce 5.1.1\t2026-12-13\n"
                               "Leaver@quillet.test\tunsubscribed\t2026-12-13\n";
    CScratchFolder lists;
    std::string journalFolder;
};

TEST_F(ImapScan, ACutMoveIsFinishedAndANewUidValidityListsNobodyTwice)
{
    Start({"--hide", "MOVE", "--cut", "UID EXPUNGE"});
    const CBox ours{{Fixture("hard.eml"), ""}, {Request("Re: unsubscribe ", 7), ""}};
    const CBox others{{Fixture("ordinary.eml"), "FS"}};
    CBounceSummary summary;
    EXPECT_EQ(Scan(summary, "cut"), "The connection to the mailbox 127.0.0.1:" + ports["cut"] +
                                         " was lost: the scan stopped. Nothing was deleted or moved that is not on the "
                                         "do-not-send list; a second scan finishes the work.");
    EXPECT_EQ(List(), listed);
    EXPECT_EQ(Messages(imaptest::kFolder), ours);

    // Nothing read again, nothing copied again: the cut move is finished.
    EXPECT_EQ(Scan(summary, "cut"), "");
    EXPECT_EQ(summary.read, 0u);
    EXPECT_EQ(summary.taken, 2u);
    EXPECT_EQ(List(), listed);
    EXPECT_EQ(Messages(), others);
    EXPECT_EQ(Messages(imaptest::kFolder), ours);

    // The same bounce again, and the inbox new to the server: everything is read again, the
    // bounce goes, its address stays listed once.
    Deliver(Fixture("hard.eml"));
    for (const auto& entry : fs::directory_iterator(maildir))
        if (entry.path().filename().string().rfind("dovecot", 0) == 0 &&
            entry.path().filename().string().rfind("dovecot-uidvalidity", 0) != 0)
            fs::remove(entry.path());
    EXPECT_EQ(Scan(summary, "cut"), "");
    EXPECT_EQ(summary.read, 2u);
    EXPECT_EQ(summary.added, 0u);
    EXPECT_EQ(summary.taken, 1u);
    EXPECT_EQ(List(), listed);
    EXPECT_EQ(Messages(), others);
}

// The list is written before any move: a folder the server refuses to make leaves the inbox as
// it was, and once the setting names one it can make, the next scan moves them.
TEST_F(ImapScan, AFolderThatCannotBeMadeMovesNothingUntilOneCan)
{
    Start();
    const CBox before = Messages();
    CBounceSummary summary;
    const std::string name(300, 'x');
    for (int i = 0; i < 2; ++i) {
        const std::string failure = Scan(summary, "imaps", name);
        EXPECT_EQ(failure.rfind("The folder \"" + name + "\" could not be created in the mailbox 127.0.0.1:" + ports["imaps"], 0), 0u)
            << failure;
        EXPECT_EQ(List(), listed);
        EXPECT_EQ(Messages(), before);
    }
    EXPECT_EQ(Scan(summary), "");
    EXPECT_EQ(summary.read, 0u);
    EXPECT_EQ(summary.taken, 2u);
    EXPECT_EQ(Messages(), (CBox{{Fixture("ordinary.eml"), "FS"}}));
    EXPECT_EQ(Messages(imaptest::kFolder).size(), 2u);
}

// Moves wait for a batch or the scan's end: a scan lost in a later window has the earlier
// windows' reports listed and remembered, and the next scan moves them and reads on from there.
TEST_F(ImapScan, ReportsWaitingToMoveAreMovedByTheNextScan)
{
    for (int i = 0; i < 1000; ++i)
        WriteFile(maildir + "/new/" + std::to_string(2000 + i) + ".M1P1.host", "From: x@quillet.test\nSubject: Note\n\nHi\n");
    Start({"--cut", "UID FETCH 1001:"});
    const CBox before = Messages();
    CBounceSummary summary;
    const std::string failure = Scan(summary, "cut");
    EXPECT_NE(failure.find(" was lost: the scan stopped."), std::string::npos) << failure;
    EXPECT_EQ(List(), listed);
    EXPECT_EQ(Messages(), before);

    EXPECT_EQ(Scan(summary, "cut"), "");
    EXPECT_EQ(summary.read, 3u);
    EXPECT_EQ(summary.taken, 2u);
    EXPECT_EQ(List(), listed);
    EXPECT_EQ(Messages(imaptest::kFolder), (CBox{{Fixture("hard.eml"), ""}, {Request("Re: unsubscribe ", 7), ""}}));
    EXPECT_EQ(Messages().size(), 1001u);
}

// Ordinary mail is judged by its header fields: a large message beside the report costs the
// scan (and the server's output, as Dovecot counts it at logout) what its headers do.
TEST_F(ImapScan, OrdinaryMailIsReadByItsHeadersOnly)
{
    std::string large = "From: Ann <ann@quillet.test>\nSubject: Photos\nContent-Type: text/plain\n\n";
    while (large.size() < 8 * 1024 * 1024)
        large += std::string(998, 'x') + "\n";
    Deliver(large);
    Start();
    CBounceSummary summary;
    ASSERT_EQ(Scan(summary), "");
    EXPECT_EQ(summary.read, 4u);
    EXPECT_EQ(summary.taken, 2u);
    EXPECT_EQ(List(), listed);
    ASSERT_TRUE(LogSays("Logged out in=")) << DovecotLog();
    const std::string log = DovecotLog();
    const std::size_t out = log.find(" out=", log.find("Logged out in="));
    ASSERT_NE(out, std::string::npos) << log;
    EXPECT_LT(std::stoull(log.substr(out + 5)), 256u * 1024) << log;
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
    int port = 0;
    auto scan = [&](CScript script, CBounceSummary& summary, std::string& received) {
        CScriptedServer server(std::move(script));
        port = server.Port();
        CPop3Session pop("127.0.0.1", server.Port(), "ann", "pw");
        pop.SetLimits(PatientLimits());
        CDoNotSendList list;
        std::string failure;
        EXPECT_TRUE(list.Load(listPath, failure));
        const std::unique_ptr<CScanMailbox> mailbox = MakePop3ScanMailbox(pop);
        CBounceScan bounceScan(*mailbox, list, journals, kDay);
        const bool done = bounceScan.Run(false, summary);
        received = server.Received();
        return done ? std::string() : bounceScan.Failure().text;
    };
    CBounceSummary summary;
    std::string received;
    const std::string stopped = scan(Mailbox(other.substr(0, other.size() / 2), false), summary, received);
    EXPECT_EQ(stopped,
              "The connection to the mailbox 127.0.0.1:" + std::to_string(port) +
                  " was lost: the scan stopped. Nothing was deleted or moved that is not on the do-not-send list; a "
                  "second scan finishes the work.");
    EXPECT_EQ(received, "USER ann\r\nPASS pw\r\nSTAT\r\nRETR 1\r\nRETR 2\r\n");
    EXPECT_EQ(ReadFile(listPath), "Nobody1@quillet.test\tbounce 5.1.1\t2026-12-13\n");

    EXPECT_EQ(scan(Mailbox(other, true), summary, received), "");
    EXPECT_EQ(received, "USER ann\r\nPASS pw\r\nSTAT\r\nRETR 1\r\nRETR 2\r\nDELE 1\r\nDELE 2\r\nQUIT\r\n");
    EXPECT_EQ(summary.added, 0u);
    EXPECT_EQ(summary.taken, 2u);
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
    const std::unique_ptr<CScanMailbox> mailbox = MakePop3ScanMailbox(pop);
    CBounceScan scan(*mailbox, list, OurJournals(journals), kDay);
    CBounceSummary summary;
    EXPECT_FALSE(scan.Run(false, summary));
    EXPECT_EQ(scan.Failure().text.rfind("The do-not-send list could not be written (", 0), 0u) << scan.Failure().text;
    EXPECT_EQ(server.Received(), "USER ann\r\nPASS pw\r\nSTAT\r\nRETR 1\r\nQUIT\r\n");
    EXPECT_EQ(summary.taken, 0u);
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
    const std::unique_ptr<CScanMailbox> mailbox = MakePop3ScanMailbox(pop);
    CBounceScan scan(*mailbox, list, OurJournals(lists), kDay);
    CBounceSummary summary;
    EXPECT_TRUE(scan.Run(false, summary)) << scan.Failure().text;
    EXPECT_EQ(summary.read, 2u);
    EXPECT_EQ(summary.hard, 1u);
    EXPECT_EQ(summary.leftAlone, 1u);
    EXPECT_EQ(server.Received(), "USER ann\r\nPASS pw\r\nSTAT\r\nRETR 1\r\nRETR 2\r\nDELE 2\r\nQUIT\r\n");
}

} // namespace
