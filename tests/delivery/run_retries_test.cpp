// Retries inside a send run: a copy refused for now (4xx) or lost with its connection is tried
// again after growing pauses, over a new connection where the server closed the old one, while
// the other copies go on; a recipient of a batch refused for now is tried again alone; a 5xx never
// is. What is still waiting when a run ends is what a resume sends.
#include <gtest/gtest.h>

#include <algorithm>

#include "delivery/journal.h"
#include "platform/text.h"
#include "support/run_rig.h"
#include "support/scratch_folder.h"

namespace {

using Notes = std::vector<std::string>;

// One copy's notes on the lock-step path: MAIL, each RCPT, DATA and its end, all accepted.
Notes Copy(std::initializer_list<std::string> recipients)
{
    Notes notes = {"MAIL 250"};
    for (const std::string& r : recipients)
        notes.push_back("RCPT " + r + "@x.test 250");
    notes.insert(notes.end(), {"DATA 354", "END 250"});
    return notes;
}

Notes Join(std::initializer_list<Notes> parts)
{
    Notes all;
    for (const Notes& part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

// Answers `reply` to the `nth` (from 0) `line`, and to every later one up to `times` in all.
CPolicyServer::Policy Refuse(std::string line, int nth, std::string reply, int times = 1)
{
    return [=](const std::string& got, int count) {
        return got == line && count >= nth && count < nth + times ? reply : std::string();
    };
}

struct RetryCase {
    const char* name;
    CPolicyServer::Policy policy;
    int retries;
    int recipients;
    int copySize;
    Notes notes;                      // what the server saw, in order
    int result;
    std::vector<std::int64_t> waits;  // the run's pauses before its retries
    int failureCode;                  // of the run's failure, when it failed
    bool temporary;
};

std::vector<RetryCase> RetryCases()
{
    const Notes r0 = Copy({"r0"}), r1 = Copy({"r1"}), r2 = Copy({"r2"}), r3 = Copy({"r3"});
    return {
        {"451 at the third copy's end of data: the fourth goes on, the third goes again after 30 s",
         Refuse("END", 2, "451 4.3.0 try later"), 1, 4, 1,
         Join({r0, r1, {"MAIL 250", "RCPT r2@x.test 250", "DATA 354", "END 451"}, r3, r2}), 1, {30'000}, 0, false},
        {"452 for one recipient of a batch: the others are delivered, it goes again alone",
         Refuse("RCPT r1@x.test", 0, "452 4.5.3 too many recipients"), 1, 3, 3,
         Join({{"MAIL 250", "RCPT r0@x.test 250", "RCPT r1@x.test 452", "RCPT r2@x.test 250", "DATA 354", "END 250"},
               r1}),
         1, {30'000}, 0, false},
        {"454 twice, then accepted: pauses of 30 s and 2 min",
         Refuse("MAIL", 0, "454 4.7.0 Throttling", 2), 2, 1, 1, Join({{"MAIL 454", "MAIL 454"}, r0}), 1,
         {30'000, 120'000}, 0, false},
        {"454 twice with one retry: the run ends on the second, temporary",
         Refuse("MAIL", 0, "454 4.7.0 Throttling", 2), 1, 1, 1, {"MAIL 454", "MAIL 454"}, 0, {30'000}, 454, true},
        {"DATA refused for now: the transaction is reset and the copy goes again",
         Refuse("DATA", 0, "451 4.3.0 queue full"), 1, 1, 1,
         Join({{"MAIL 250", "RCPT r0@x.test 250", "DATA 451", "RSET 250"}, r0}), 1, {30'000}, 0, false},
        {"550 for a recipient is never tried again", Refuse("RCPT r0@x.test", 0, "550 5.1.1 no such user", 9), 3, 2,
         1, Join({{"MAIL 250", "RCPT r0@x.test 550", "RSET 250"}, r1}), 0, {}, 550, false},
        {"550 at the end of data ends the run, as without retries", Refuse("END", 0, "554 5.7.1 rejected", 9), 3, 2,
         1, {"MAIL 250", "RCPT r0@x.test 250", "DATA 354", "END 554"}, 0, {}, 554, false},
    };
}

TEST(RunRetries, TemporaryRefusalsAreTriedAgainAfterGrowingPauses)
{
    for (RetryCase& c : RetryCases()) {
        SCOPED_TRACE(c.name);
        CPolicyServer server(1, c.policy);
        CClockRun r(server.Port(), At(10, 0));
        r.run.retries = c.retries;
        r.run.copySize = c.copySize;
        r.Deliver(c.recipients);
        EXPECT_EQ(r.result, c.result) << r.session.GetErrorText();
        EXPECT_EQ(server.Notes(), c.notes);
        EXPECT_EQ(r.waits, c.waits);
        EXPECT_EQ(r.session.Failure().code, c.failureCode) << r.session.GetErrorText();
        EXPECT_EQ(r.session.Failure().temporary, c.temporary);
        // Each attempt's lines as a copy's, and when it goes again.
        const std::string log = r.log.Text();
        const auto started = std::count(c.notes.begin(), c.notes.end(), "MAIL 250") +
                             std::count_if(c.notes.begin(), c.notes.end(),
                                           [](const std::string& n) { return n.rfind("MAIL 4", 0) == 0; });
        std::size_t logged = 0;
        for (std::size_t at = log.find("Message started"); at != std::string::npos;
             at = log.find("Message started", at + 1))
            ++logged;
        EXPECT_EQ(logged, static_cast<std::size_t>(started)) << log;
        if (!c.waits.empty()) {
            EXPECT_NE(log.find(" will be tried again at 10:00:30\r\n"), std::string::npos) << log;
        }
    }
}

// A 421 closes the connection, as does a server that drops it before the end of data: the copy
// goes again over a new one, and the copies after it go on meanwhile.
TEST(RunRetries, ALostConnectionIsOpenedAgainForTheRetry)
{
    struct {
        const char* name;
        CPolicyServer::Policy policy;
        Notes notes;
    } cases[] = {
        {"421 then closed", Refuse("MAIL", 1, "421 4.7.0 closing"),
         Join({Copy({"r0"}), {"MAIL 421"}, Copy({"r2"}), Copy({"r1"})})},
        {"dropped at DATA", Refuse("DATA", 1, CScript::kHangUp),
         Join({Copy({"r0"}), {"MAIL 250", "RCPT r1@x.test 250", "DATA x"}, Copy({"r2"}), Copy({"r1"})})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CPolicyServer server(2, c.policy);
        CClockRun r(server.Port(), At(10, 0));
        r.run.retries = 1;
        r.Deliver(3);
        EXPECT_EQ(r.result, 1) << r.session.GetErrorText();
        EXPECT_EQ(server.Notes(), c.notes);
    }
}

// A new connection that cannot be had is a failed attempt of the copy that waits for it.
TEST(RunRetries, AFailedReconnectionCountsAsAnAttempt)
{
    // The server serves one connection only: a later one is never greeted.
    CPolicyServer server(1, Refuse("MAIL", 0, "421 4.7.0 closing"));
    CClockRun r(server.Port(), At(10, 0));
    CTransportLimits limits = PatientLimits();
    limits.replyWait = 500ms;
    r.session.SetLimits(limits);
    r.run.retries = 2;
    r.Deliver(1);
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(server.Notes(), Notes{"MAIL 421"});
    EXPECT_EQ(r.waits, (std::vector<std::int64_t>{30'000, 120'000}));
    EXPECT_TRUE(r.session.Failure().temporary) << r.session.GetErrorText();
    EXPECT_EQ(r.session.Failure().code, 0) << r.session.GetErrorText();
}

// With two connections the other copies go on while one waits for its retry, and each copy
// arrives once.
TEST(RunRetries, OtherConnectionsGoOnMeanwhile)
{
    CPolicyServer server(2, Refuse("END", 1, "451 4.3.0 try later"));
    CClockRun r(server.Port(), At(10, 0));
    r.run.connections = 2;
    r.run.retries = 1;
    r.Deliver(6);
    EXPECT_EQ(r.result, 1) << r.session.GetErrorText();
    const Notes notes = server.Notes();
    EXPECT_EQ(std::count(notes.begin(), notes.end(), "END 250"), 6);
    EXPECT_EQ(std::count(notes.begin(), notes.end(), "END 451"), 1);
    // The retry waited for its pause, and only once the fresh copies were all handed over.
    EXPECT_EQ(r.waits, std::vector<std::int64_t>{30'000});
    EXPECT_EQ(r.handOvers.handed.size(), 7u);
    EXPECT_EQ(r.handOvers.handed.back().at, At(10, 0, 30));
}

// A journal the run records into, new in a folder of its own.
struct CRunJournal {
    CScratchFolder folder;
    CJournal journal;
    std::string failure;
    bool created;

    explicit CRunJournal(CClockRun& r, const CJournalHeader& header = {})
        : journal(r.platform), created(journal.Create(folder.Path(), header, failure))
    {
        r.run.record = &journal;
    }
};

// The connection lost after a copy's end of data went out: the server may have taken it, so the
// retries leave it alone unless the user asked (--resend-unknown). The copies after it go on over
// a new connection; the run fails for good (a resume has nothing to send), its journal names the
// copy as of unknown fate, and a resume holds it back by the same rule.
TEST(RunRetries, ACopyOfUnknownFateIsNotSentAgain)
{
    const Notes lost = {"MAIL 250", "RCPT r1@x.test 250", "DATA 354"};
    struct {
        const char* name;
        std::string atEnd;   // the second end of data's answer
        bool resendUnknown;
    } cases[] = {
        {"no reply to the end of data", CPolicyServer::kSilent, false},
        {"dropped after the end of data", CScript::kHangUp, false},
        {"dropped, and the user asked for it again", CScript::kHangUp, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CPolicyServer server(2, Refuse("END", 1, c.atEnd));
        CClockRun r(server.Port(), At(10, 0));
        CRunJournal j(r);
        ASSERT_TRUE(j.created) << j.failure;
        CTransportLimits limits = PatientLimits();
        limits.dataEndWait = 2s;
        r.session.SetLimits(limits);
        r.run.retries = 1;
        r.run.resendUnknown = c.resendUnknown;
        r.Deliver(3);
        Notes expected = Join({Copy({"r0"}), lost, {c.atEnd == CScript::kHangUp ? "END x" : "END -"}, Copy({"r2"})});
        if (c.resendUnknown)
            expected = Join({expected, Copy({"r1"})});
        EXPECT_EQ(server.Notes(), expected);
        EXPECT_EQ(r.waits, c.resendUnknown ? std::vector<std::int64_t>{30'000} : std::vector<std::int64_t>{});
        EXPECT_EQ(r.result, c.resendUnknown ? 1 : 0) << r.session.GetErrorText();
        EXPECT_FALSE(r.session.Failure().temporary) << r.session.GetErrorText();
        EXPECT_EQ(j.journal.Unknown(), c.resendUnknown ? std::set<int>{} : std::set<int>{2});
        ASSERT_TRUE(j.journal.End("failed", r.session.GetErrorText(), j.failure)) << j.failure;
        CJournalContent content;
        ASSERT_TRUE(ReadJournal(j.journal.Path(), content, j.failure)) << j.failure;
        const CResumePlan plan = PlanResume(content, 3, false);
        EXPECT_EQ(plan.left, 0);
        EXPECT_EQ(plan.unknown, c.resendUnknown ? std::vector<int>{} : std::vector<int>{2});
    }
}

// Two recipients of a batch refused for now go again each alone, and the journal names the
// recipients themselves, not the batch's first, when they are refused again.
TEST(RunRetries, EachRecipientRefusedForNowGoesAloneAndKeepsItsPlace)
{
    CPolicyServer server(1, [](const std::string& line, int) -> std::string {
        return line == "RCPT r1@x.test" || line == "RCPT r3@x.test" ? "452 4.5.3 later" : "";
    });
    CClockRun r(server.Port(), At(10, 0));
    CRunJournal j(r);
    ASSERT_TRUE(j.created) << j.failure;
    CJournal& journal = j.journal;
    std::string& failure = j.failure;
    r.run.copySize = 4;
    r.run.retries = 1;
    r.Deliver(4);
    EXPECT_EQ(r.result, 0);
    EXPECT_TRUE(r.session.Failure().temporary);
    EXPECT_EQ(server.Notes(), (Notes{"MAIL 250", "RCPT r0@x.test 250", "RCPT r1@x.test 452", "RCPT r2@x.test 250",
                                     "RCPT r3@x.test 452", "DATA 354", "END 250", "MAIL 250", "RCPT r1@x.test 452",
                                     "RSET 250", "MAIL 250", "RCPT r3@x.test 452", "RSET 250"}));
    EXPECT_EQ(std::set<std::size_t>(journal.Refused().begin(), journal.Refused().end()), (std::set<std::size_t>{1, 3}));
    ASSERT_TRUE(journal.End("temporary", r.session.GetErrorText(), failure)) << failure;
}

// The refused list is what stayed refused: a recipient a retry delivered to is off it, and one
// refused on every attempt is on it once.
TEST(RunRetries, TheRefusedListKeepsOnlyWhatStayedRefused)
{
    CPolicyServer server(1, [](const std::string& line, int count) -> std::string {
        if (line == "RCPT r1@x.test")
            return count == 0 ? "452 4.5.3 later" : "";
        return line == "RCPT r3@x.test" ? "452 4.5.3 later" : "";
    });
    CClockRun r(server.Port(), At(10, 0));
    CRunJournal j(r);
    ASSERT_TRUE(j.created) << j.failure;
    CJournal& journal = j.journal;
    std::string& failure = j.failure;
    r.run.copySize = 4;
    r.run.retries = 2;
    r.Deliver(4);
    EXPECT_EQ(journal.Refused(), (std::vector<std::size_t>{3}));
    ASSERT_TRUE(journal.End("temporary", r.session.GetErrorText(), failure)) << failure;
}

// In a personalized run the Cc refused for now goes again alone; the ledger counts the Cc of
// every attempt.
TEST(RunRetries, APersonalizedCopysCcGoesAgainAlone)
{
    CPolicyServer server(1, Refuse("RCPT cc@x.test", 0, "451 4.3.0 later"));
    CClockRun r(server.Port(), At(10, 0));
    CSendingLimits limits;
    limits.recipientsPerDay = 5;
    CSendingLedger ledger(limits, r.platform);
    r.run.ledger = &ledger;
    r.run.retries = 1;
    CMailMessage m = MessageWithHeader("", 2);
    m.body = "Dear FirstName\r\n";
    m.cc = "cc@x.test";
    m.recipientTable.delimiter = ";";
    m.recipientTable.rows = {{"FirstName", "Email"}, {"Ann", "r0@x.test"}, {"Bob", "r1@x.test"}};
    ASSERT_EQ(r.session.Connect(), 1);
    r.result = r.session.SendMessage(m, nullptr, r.run);
    r.session.Quit();
    EXPECT_EQ(r.result, 1) << r.session.GetErrorText();
    const Notes expected = {"MAIL 250", "RCPT r0@x.test 250", "RCPT cc@x.test 451", "DATA 354", "END 250",
                            "MAIL 250", "RCPT r1@x.test 250", "RCPT cc@x.test 250", "DATA 354", "END 250",
                            "MAIL 250", "RCPT cc@x.test 250", "DATA 354", "END 250"};
    EXPECT_EQ(server.Notes(), expected);
    // 2 + 2 + 1 recipients went: the day's five are used up.
    EXPECT_GT(ledger.Next(r.platform.NowMilliseconds(), 1).at, r.platform.NowMilliseconds());
}

// A pipelined MAIL refused for now: the RCPTs sent with it are refused for want of a sender,
// which is no answer for their recipients, and a resume sends the copy whole.
TEST(RunRetries, RecipientsBehindARefusedPipelinedMailStayOwed)
{
    CScript opening;
    opening.Send("220 test\r\n").Reply("250-test\r\n250 PIPELINING");
    CPolicyServer server(2, [](const std::string& line, int) -> std::string {
        if (line == "MAIL")
            return "451 4.3.0 try later";
        return line == "DATA" || line.rfind("RCPT", 0) == 0 ? "503 5.5.1 sender first" : "";
    }, opening);
    CClockRun r(server.Port(), At(10, 0));
    CRunJournal j(r);
    ASSERT_TRUE(j.created) << j.failure;
    CJournal& journal = j.journal;
    std::string& failure = j.failure;
    r.run.connections = 2;
    r.run.copySize = 2;
    r.Deliver(2);
    EXPECT_EQ(r.result, 0);
    EXPECT_TRUE(r.session.Failure().temporary);
    EXPECT_EQ(server.Notes(), (Notes{"MAIL 451", "RCPT r0@x.test 503", "RCPT r1@x.test 503", "DATA 503"}));
    ASSERT_TRUE(journal.End("temporary", r.session.GetErrorText(), failure)) << failure;
    CJournalContent content;
    ASSERT_TRUE(ReadJournal(journal.Path(), content, failure)) << failure;
    const CResumePlan plan = PlanResume(content, 1, false);
    EXPECT_TRUE(plan.taken.empty());
    EXPECT_TRUE(plan.settled.empty());
    EXPECT_EQ(plan.left, 1);
}

// Cancel while retries wait, after one round of them: the journal, with a line for every attempt,
// leaves exactly the waiting copies and addresses to a resume.
TEST(RunRetries, AResumeAfterwardsSendsWhatWasWaiting)
{
    CPolicyServer server(1, [](const std::string& line, int count) -> std::string {
        if (line == "RCPT r1@x.test")
            return "452 4.5.3 later";
        return line == "END" && count > 0 ? "451 4.3.0 try later" : "";
    });
    CClockRun r(server.Port(), At(10, 0));
    CJournalHeader header;
    header.copySize = 2;
    CRunJournal j(r, header);
    ASSERT_TRUE(j.created) << j.failure;
    CJournal& journal = j.journal;
    std::string& failure = j.failure;
    r.run.copySize = 2;
    r.run.retries = 3;
    int waited = 0;
    r.duringWait = [&] { return ++waited < 2; };
    CMailMessage m = MessageWithHeader("", 4);
    ASSERT_EQ(r.session.Connect(), 1);
    r.result = r.session.SendMessage(m, nullptr, r.run);
    r.session.Quit();
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(r.session.GetErrorText(), LoadText(kTextTransmissionCanceled));
    ASSERT_TRUE(journal.End("canceled", r.session.GetErrorText(), failure)) << failure;
    // Copy 1 went again to r1 alone; copy 2's retry was waiting.
    EXPECT_EQ(server.Count("MAIL"), 3);
    EXPECT_EQ(server.Count("RCPT r0@x.test"), 1);
    EXPECT_EQ(server.Count("RCPT r1@x.test"), 2);
    CJournalContent content;
    ASSERT_TRUE(ReadJournal(journal.Path(), content, failure)) << failure;
    const CResumePlan plan = PlanResume(content, 2, false);
    EXPECT_TRUE(plan.taken.empty());
    EXPECT_EQ(plan.settled, (std::map<int, std::set<std::string>>{{1, {"r0@x.test"}}}));
    EXPECT_EQ(plan.left, 2);
}

}  // namespace
