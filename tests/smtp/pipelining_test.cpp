// Pipelined copies (RFC 2920) and runs over several connections, against scripted servers: the
// command groups as they arrive, replies however they come, every refusal as on the lock-step
// path, and two to eight sessions sharing a run: its failure text, its log, pauses and Cancel.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include "support/scripted_server.h"
#include "support/smtp_dialogue.h"
#include "support/transport_test_support.h"

namespace {

const std::string kHeader = "Date: 14 Nov 23 22:13 GMT\r\nFrom: Ann <ann@example.com>\r\nTo: list <ann@example.com>\r\n"
                            "Subject: Hi\r\nMIME-Version: 1.0\r\n\r\n";
const std::string kContent = kHeader + "Hello\r\n\r\n.\r\n";
// EHLO answered, CRAM-MD5 refused, AUTH LOGIN as "ann" with "pw".
const std::string kAuthOpening = "EHLO 127.0.0.1\r\nAUTH CRAM-MD5\r\nAUTH LOGIN\r\nYW5u\r\ncHc=\r\n";

CScript AuthOpening(bool pipelining)
{
    CScript s;
    s.Send("220 test ESMTP\r\n")
        .Reply(pipelining ? "250-test\r\n250-PIPELINING\r\n250 AUTH LOGIN" : "250-test\r\n250 AUTH LOGIN")
        .Reply("504 no CRAM-MD5")
        .Reply("334 VXNlcm5hbWU6")
        .Reply("334 UGFzc3dvcmQ6")
        .Reply("235 welcome");
    return s;
}

struct CAuthRig : CSessionRig {
    explicit CAuthRig(int port) : CSessionRig(port)
    {
        session.SetCredentials("ann", "pw");
    }
};

// One pipelined run: Connect, Deliver, Quit; what the server got after the opening.
struct CPipelinedRun {
    CScriptedServer server;
    CAuthRig rig;
    CLog log;
    int result = -1;
    std::string errorText;

    explicit CPipelinedRun(CScript script) : server(std::move(script)), rig(server.Port()) {}

    std::string Deliver(CMailMessage& message)
    {
        if (rig.Connect() != 1)
            return "connect failed: " + rig.session.GetErrorText();
        EXPECT_TRUE(rig.session.First().Pipelining());
        result = rig.Deliver(message, log.File());
        errorText = rig.session.GetErrorText();
        rig.session.Quit();
        std::string all = server.Received();
        return all.rfind(kAuthOpening, 0) == 0 ? all.substr(kAuthOpening.size()) : "opening: " + all;
    }
};

struct PipelinedCase {
    const char* name;
    CScript script;   // after the opening
    int recipients;
    int copySize;
    std::string sent;
    int result;
    std::string errorText;
};

std::vector<PipelinedCase> PipelinedCases()
{
    const std::string group2 = kMail + Rcpt("r0@x.test") + Rcpt("r1@x.test") + "DATA\r\n";
    const std::string one0 = kMail + Rcpt("r0@x.test") + "DATA\r\n";
    const std::string one1 = kMail + Rcpt("r1@x.test") + "DATA\r\n";
    std::vector<PipelinedCase> cases;
    // The server answers nothing until it has the whole group: a client waiting for MAIL's
    // reply before its RCPT would wait for ever.
    cases.push_back({"the group goes out unasked, its replies come all at once",
                     CScript().Lines(4).Send("250 sender ok\r\n250 ok\r\n250 ok\r\n354 go\r\n").DataReply("250 queued")
                         .Reply("221 bye"),
                     2, 25, group2 + kContent + "QUIT\r\n", 1, ""});
    cases.push_back({"replies split across packets, mid-line",
                     CScript().Lines(4).SendPieces({"250 send", "er ok\r\n250 ok\r\n2", "50 ok\r\n35", "4 go\r\n"}, 20ms)
                         .DataReply("250 queued").Reply("221 bye"),
                     2, 25, group2 + kContent + "QUIT\r\n", 1, ""});
    cases.push_back({"a refused recipient in the middle is that recipient's outcome",
                     CScript().Lines(5).Send("250 ok\r\n250 ok\r\n550 no such user\r\n250 ok\r\n354 go\r\n")
                         .DataReply("250 queued").Reply("221 bye"),
                     3, 25, kMail + Rcpt("r0@x.test") + Rcpt("r1@x.test") + Rcpt("r2@x.test") + "DATA\r\n" + kContent +
                         "QUIT\r\n",
                     0, "550:SMTP server error"});
    cases.push_back({"every recipient refused: DATA's refusal read, the transaction reset, the next copy goes",
                     CScript().Lines(3).Send("250 ok\r\n550 no\r\n554 no valid recipients\r\n").Reply("250 reset")
                         .Lines(3).Send("250 ok\r\n250 ok\r\n354 go\r\n").DataReply("250 queued").Reply("221 bye"),
                     2, 1, one0 + "RSET\r\n" + one1 + kContent + "QUIT\r\n", 0, "550:SMTP server error"});
    cases.push_back({"DATA accepted for nobody: an empty message ends it",
                     CScript().Lines(3).Send("250 ok\r\n550 no\r\n354 go\r\n").Reply("554 no valid recipients")
                         .Reply("250 reset").Reply("221 bye"),
                     1, 1, one0 + ".\r\nRSET\r\nQUIT\r\n", 0, "550:SMTP server error"});
    cases.push_back({"MAIL refused: the rest of the group's replies are read, the run ends",
                     CScript().Lines(3).Send("550 sender unknown\r\n503 no sender\r\n503 no sender\r\n")
                         .Reply("221 bye"),
                     2, 1, one0 + "QUIT\r\n", 0, "550:SMTP server error"});
    cases.push_back({"the server closes after the group", CScript().Lines(3).Close(), 2, 1, one0, 0,
                     "0:SMTP server error"});
    return cases;
}

TEST(Pipelining, CommandGroupsAndTheirReplies)
{
    for (PipelinedCase& c : PipelinedCases()) {
        SCOPED_TRACE(c.name);
        CScript script = AuthOpening(true);
        script.steps.insert(script.steps.end(), c.script.steps.begin(), c.script.steps.end());
        CPipelinedRun run(script);
        run.rig.run.copySize = c.copySize;
        CMailMessage m = MessageWithHeader(kHeader, c.recipients);
        EXPECT_EQ(run.Deliver(m), c.sent);
        EXPECT_EQ(run.result, c.result);
        EXPECT_EQ(run.errorText, c.errorText);
        const std::string log = run.log.Text();
        const std::string end = c.errorText.empty() ? "Message successfully sent at " : c.errorText + "\r\n";
        EXPECT_NE(log.find(end + "11/14/23 22:13:20, "), std::string::npos) << log;
    }
}

// The log and the progress of a pipelined copy are those of the lock-step one.
TEST(Pipelining, LogAndProgressAsInLockStep)
{
    CScript script = AuthOpening(true);
    script.Lines(5).Send("250 ok\r\n250 ok\r\n550 no such user\r\n250 ok\r\n354 go\r\n").DataReply("250 queued")
        .Reply("221 bye");
    CPipelinedRun run(script);
    CMailMessage m = MessageWithHeader(kHeader, 3);
    run.Deliver(m);
    const std::string rcpts = Rcpt("r0@x.test") + Rcpt("r1@x.test") + Rcpt("r2@x.test");
    const std::size_t bytes = kMail.size() + rcpts.size() + 6 + kHeader.size() + 7 + 5;
    EXPECT_EQ(run.log.Text(), kStarted + kMail + rcpts + "Hi\r\n550:SMTP server error\r\n11/14/23 22:13:20, " +
                                  std::to_string(bytes) + " total bytes sent.\r\n");
    EXPECT_EQ(run.rig.progress.values, (std::vector<std::uint64_t>{10240, 20480, 30720}));
    EXPECT_EQ(run.rig.progress.total, 30720u);
    EXPECT_EQ(run.rig.progress.closed, 1);
}

// A server that answers EHLO without PIPELINING, or a session that fell back to HELO, gets one
// command at a time.
TEST(Pipelining, NotOfferedMeansLockStep)
{
    for (bool ehloAccepted : {true, false}) {
        SCOPED_TRACE(ehloAccepted ? "EHLO without PIPELINING" : "HELO");
        CScript script = ehloAccepted ? AuthOpening(false) : Opening();
        std::string answered;
        script.Serve([](const std::string& line) -> std::string {
            if (line.rfind("DATA", 0) == 0)
                return "354 go\r\n";
            return "250 ok\r\n";
        });
        CScriptedServer server(script);
        CAuthRig rig(server.Port());
        ASSERT_EQ(rig.Connect(), 1);
        EXPECT_FALSE(rig.session.First().Pipelining());
        CMailMessage m = MessageWithHeader(kHeader, 3);
        rig.run.copySize = 1;
        EXPECT_EQ(rig.Deliver(m, nullptr), 1);
        EXPECT_EQ(rig.session.Quit(), 1);
        server.Received();
        EXPECT_EQ(server.Unasked(), 0);
    }
}

// --- several connections --------------------------------------------------------------------------

// A server taking `connections` connections on one port, each opened as AuthOpening says and then
// served as a small SMTP server. It records every copy each connection took (its recipients and
// the reply to its end of data); the end of data of a copy to `failing` is refused, late.
class CFarm {
public:
    CFarm(int connections, bool pipelining, std::string failing = {})
        : CFarm(connections, AuthOpening(pipelining), std::move(failing))
    {
    }

    // Each connection opened as `opening` says.
    CFarm(int connections, const CScript& opening, std::string failing = {}) : failing(std::move(failing))
    {
        for (int i = 0; i < connections; ++i) {
            CScript script = opening;
            auto state = std::make_shared<std::vector<std::string>>();
            script.Serve([this, state](const std::string& line) { return Answer(*state, line); });
            servers.push_back(servers.empty() ? std::make_unique<CScriptedServer>(script)
                                              : std::make_unique<CScriptedServer>(script, *servers.front()));
        }
    }

    // One more connection, turned away at once (made once the first is taken, so that one is not).
    void AddRefusing()
    {
        servers.push_back(
            std::make_unique<CScriptedServer>(CScript().Send("421 too many connections\r\n").Close(), *servers.front()));
    }

    int Port() const { return servers.front()->Port(); }

    // The copies as the server ended them: "r3@x.test 250", in the order they ended.
    std::vector<std::string> Ended()
    {
        std::lock_guard<std::mutex> guard(lock);
        return ended;
    }
    int Mails()
    {
        std::lock_guard<std::mutex> guard(lock);
        return mails;
    }
    // Waits for every connection to end; what each received.
    std::vector<std::string> Received()
    {
        std::vector<std::string> all;
        for (auto& s : servers)
            all.push_back(s->Received());
        return all;
    }
    int Unasked() const
    {
        int n = 0;
        for (const auto& s : servers)
            n += s->Unasked();
        return n;
    }

private:
    std::string Answer(std::vector<std::string>& envelope, const std::string& line)
    {
        if (line.rfind("MAIL", 0) == 0) {
            envelope.clear();
            std::lock_guard<std::mutex> guard(lock);
            ++mails;
            return "250 sender ok\r\n";
        }
        if (line.rfind("RCPT TO: <", 0) == 0) {
            envelope.push_back(line.substr(10, line.size() - 11));
            return "250 ok\r\n";
        }
        if (line == "DATA")
            return "354 go\r\n";
        if (line == "RSET")
            return "250 reset\r\n";
        // A relay that takes mail without a login.
        if (line.rfind("AUTH ", 0) == 0)
            return "502 no authentication here\r\n";
        if (line.rfind("HELO ", 0) == 0)
            return "250 hello\r\n";
        if (line.find("\r\n.\r\n") == std::string::npos && line != ".\r\n")
            return "500 what\r\n";
        // The end of a DATA section: a little later, so that copies overlap.
        const bool refuse = !envelope.empty() && envelope.front() == failing;
        std::this_thread::sleep_for(refuse ? 150ms : 20ms);
        const std::string reply = refuse ? "554 rejected" : "250 queued";
        std::lock_guard<std::mutex> guard(lock);
        ended.push_back((envelope.empty() ? std::string("?") : envelope.front()) + " " + reply.substr(0, 3));
        return reply + "\r\n";
    }

    std::string failing;
    std::mutex lock;
    std::vector<std::string> ended;
    int mails = 0;
    std::vector<std::unique_ptr<CScriptedServer>> servers;
};

// The copies of a log in the order written: each block from its start line on must be whole, as
// one copy's lines are; returns each block's recipient.
std::vector<std::string> LoggedCopies(const std::string& log, std::string& endLine)
{
    std::vector<std::string> copies;
    std::size_t at = log.find(kStarted);
    while (at != std::string::npos) {
        const std::size_t next = log.find(kStarted, at + kStarted.size());
        std::string block = log.substr(at + kStarted.size(), (next == std::string::npos ? log.size() : next) - at -
                                                                 kStarted.size());
        const std::size_t rcpt = kMail.size() + 10;
        const std::size_t close = block.find(">\r\n", rcpt);
        const std::string address = close == std::string::npos ? "?" : block.substr(rcpt, close - rcpt);
        const std::string whole = kMail + Rcpt(address) + "Hi\r\n";
        EXPECT_EQ(block.substr(0, whole.size()), whole) << block;
        if (next == std::string::npos)
            endLine = block.substr(std::min(whole.size(), block.size()));
        copies.push_back(address);
        at = next;
    }
    return copies;
}

struct CFarmRun {
    CFarm farm;
    CAuthRig rig;
    CLog log;
    int result = -1;
    std::string errorText;
    int refused;

    CFarmRun(int connections, bool pipelining, std::string failing = {}, int refused = 0)
        : farm(connections - refused, pipelining, std::move(failing)), rig(farm.Port()), refused(refused)
    {
        rig.run.connections = connections;
        rig.run.copySize = 1;
    }

    // Each connection opened as `opening` says, by a session without a user name.
    CFarmRun(int connections, const CScript& opening) : farm(connections, opening), rig(farm.Port()), refused(0)
    {
        rig.run.connections = connections;
        rig.run.copySize = 1;
        rig.session.SetCredentials("", "");
    }

    void Deliver(int recipients)
    {
        ASSERT_EQ(rig.Connect(), 1) << rig.session.GetErrorText();
        for (int i = 0; i < refused; ++i)
            farm.AddRefusing();
        CMailMessage m = MessageWithHeader(kHeader, recipients);
        result = rig.Deliver(m, log.File());
        errorText = rig.session.GetErrorText();
        rig.session.Quit();
    }
};

// The copy to r5 is refused at its end of data while the other sessions carry copies: the run's
// text is that refusal, no copy starts after it is known, and every copy already under way ends
// and is logged as a whole.
TEST(Connections, AFailureOnOneSessionEndsTheRunAfterTheOthersFinish)
{
    for (int connections : {2, 8}) {
        for (bool pipelining : {false, true}) {
            SCOPED_TRACE(std::to_string(connections) + (pipelining ? " pipelined" : " lock-step"));
            CFarmRun run(connections, pipelining, "r5@x.test");
            run.Deliver(100);
            EXPECT_EQ(run.result, 0);
            EXPECT_EQ(run.errorText, "554:SMTP server error");
            const std::vector<std::string> ended = run.farm.Ended();
            // Every copy the server saw ended there, and is in the log as a whole. (The order the
            // server answered in is not quite the order the replies are read in.)
            EXPECT_EQ(static_cast<int>(ended.size()), run.farm.Mails());
            std::string endLine;
            const std::vector<std::string> logged = LoggedCopies(run.log.Text(), endLine);
            std::set<std::string> endedAt, loggedAt;
            for (const std::string& e : ended)
                endedAt.insert(e.substr(0, e.find(' ')));
            loggedAt.insert(logged.begin(), logged.end());
            EXPECT_EQ(loggedAt, endedAt);
            EXPECT_EQ(endLine, "554:SMTP server error\r\n11/14/23 22:13:20, " +
                                   endLine.substr(endLine.find(", ") + 2));
            // Copies went out in order, each once; some after r5 (under way meanwhile), far from all.
            std::set<std::string> seen(logged.begin(), logged.end());
            EXPECT_EQ(seen.size(), logged.size());
            for (std::size_t i = 0; i < logged.size(); ++i)
                EXPECT_EQ(seen.count("r" + std::to_string(i) + "@x.test"), 1u) << i;
            EXPECT_GT(logged.size(), 6u);
            EXPECT_LT(logged.size(), 100u);
            EXPECT_EQ(std::count(ended.begin(), ended.end(), "r5@x.test 554"), 1);
            // Each connection had its own opening and said QUIT.
            for (const std::string& received : run.farm.Received()) {
                EXPECT_EQ(received.rfind(kAuthOpening, 0), 0u) << received;
                EXPECT_EQ(received.substr(received.size() - 6), "QUIT\r\n");
            }
            EXPECT_EQ(run.rig.progress.closed, 1);
        }
    }
}

TEST(Connections, EveryCopyOnceAndProgressForTheWholeRun)
{
    for (bool pipelining : {false, true}) {
        SCOPED_TRACE(pipelining ? "pipelined" : "lock-step");
        CFarmRun run(3, pipelining);
        run.Deliver(20);
        EXPECT_EQ(run.result, 1);
        EXPECT_EQ(run.errorText, "");
        std::vector<std::string> ended = run.farm.Ended();
        std::sort(ended.begin(), ended.end());
        std::vector<std::string> expected;
        for (int i = 0; i < 20; ++i)
            expected.push_back("r" + std::to_string(i) + "@x.test 250");
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(ended, expected);
        std::string endLine;
        EXPECT_EQ(LoggedCopies(run.log.Text(), endLine).size(), 20u);
        EXPECT_EQ(endLine.rfind("Message successfully sent at ", 0), 0u) << endLine;
        const std::vector<std::uint64_t>& values = run.rig.progress.values;
        EXPECT_TRUE(std::is_sorted(values.begin(), values.end()));
        EXPECT_EQ(values.back(), run.rig.progress.total);
        EXPECT_EQ(run.rig.progress.total, 20u * 10240);
        // Lock-step sessions never send a command unasked; pipelined ones send their groups so.
        if (pipelining)
            EXPECT_GT(run.farm.Unasked(), 0);
        else
            EXPECT_EQ(run.farm.Unasked(), 0);
        std::vector<std::string> received = run.farm.Received();
        EXPECT_EQ(std::count_if(received.begin(), received.end(),
                                [](const std::string& r) { return r.find("MAIL") != std::string::npos; }),
                  3);
    }
}

// A server that takes fewer connections than asked for: the run goes on over those it took.
TEST(Connections, ARefusedExtraConnectionLeavesTheOthers)
{
    CFarmRun run(3, true, {}, 1);
    run.Deliver(6);
    EXPECT_EQ(run.result, 1);
    EXPECT_EQ(run.errorText, "");
    EXPECT_EQ(run.farm.Ended().size(), 6u);
}

// A run without a user name, as to a relay that takes mail from this machine. With several
// connections there is nothing to authenticate: every session opens with EHLO alone and pipelines
// when the server lists PIPELINING, and says HELO when EHLO is refused. With one connection (the
// default) the dialogue is byte for byte as it always was: the methods tried and refused, HELO,
// and one command at a time.
TEST(Connections, WithoutAUserName)
{
    const std::string pipeliningEhlo = "250-relay\r\n250-PIPELINING\r\n250 8BITMIME";
    struct {
        const char* name;
        int connections;
        CScript opening;
        std::string sent;   // by each connection before its first MAIL
        bool pipelined;
    } cases[] = {
        {"several connections, PIPELINING listed", 3, CScript().Send("220 relay\r\n").Reply(pipeliningEhlo),
         "EHLO 127.0.0.1\r\n", true},
        {"several connections, PIPELINING not listed", 2,
         CScript().Send("220 relay\r\n").Reply("250-relay\r\n250 8BITMIME"), "EHLO 127.0.0.1\r\n", false},
        {"several connections, EHLO refused", 2, CScript().Send("220 relay\r\n").Reply("500 no EHLO"),
         "EHLO 127.0.0.1\r\nHELO client.test\r\n", false},
        {"one connection", 1, CScript().Send("220 relay\r\n").Reply(pipeliningEhlo),
         "EHLO 127.0.0.1\r\nAUTH CRAM-MD5\r\nAUTH LOGIN\r\nAUTH LOGIN PLAIN\r\nHELO client.test\r\n", false},
    };
    constexpr int copies = 9;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CFarmRun run(c.connections, c.opening);
        run.Deliver(copies);
        EXPECT_EQ(run.result, 1);
        EXPECT_EQ(run.errorText, "");
        EXPECT_EQ(run.rig.session.First().Pipelining(), c.pipelined);
        EXPECT_EQ(run.farm.Ended().size(), std::size_t(copies));
        const std::vector<std::string> received = run.farm.Received();
        for (const std::string& r : received)
            EXPECT_EQ(r.rfind(c.sent + kMail, 0), 0u) << r;
        if (c.pipelined)
            EXPECT_GT(run.farm.Unasked(), 0);
        else
            EXPECT_EQ(run.farm.Unasked(), 0);
        if (c.connections == 1) {
            std::string dialogue = c.sent;
            for (int i = 0; i < copies; ++i)
                dialogue += kMail + Rcpt("r" + std::to_string(i) + "@x.test") + "DATA\r\n" + kContent;
            EXPECT_EQ(received.at(0), dialogue + "QUIT\r\n");
        }
    }
}

// "Pause after users": no copy is under way on any session while the run pauses.
TEST(Connections, PausesHoldEverySession)
{
    CFarmRun run(3, true);
    run.rig.run.pauseEvery = 2;
    run.rig.run.pauseMillis = 5;
    std::vector<std::string> atPauses;
    run.rig.run.pause = [&](int) {
        atPauses.push_back(std::to_string(run.farm.Mails()) + "/" + std::to_string(run.farm.Ended().size()));
    };
    run.Deliver(7);
    EXPECT_EQ(run.result, 1);
    EXPECT_EQ(atPauses, (std::vector<std::string>{"2/2", "4/4", "6/6"}));
}

// Cancel between the recipients of a copy: on sessions that go one command at a time, as on the
// one-connection path, each copy goes to the recipients taken so far and asks for no other.
TEST(Connections, CancelStopsTakingRecipients)
{
    CFarmRun run(2, false);
    run.rig.run.copySize = 3;
    run.rig.progress.cancelAfter = 1;
    run.Deliver(6);
    EXPECT_EQ(run.result, 0);
    EXPECT_EQ(run.errorText, "Message transmission canceled");
    std::vector<std::string> ended = run.farm.Ended();
    std::sort(ended.begin(), ended.end());
    EXPECT_EQ(ended, (std::vector<std::string>{"r0@x.test 250", "r3@x.test 250"}));
    std::string endLine;
    const auto copies = LoggedCopies(run.log.Text(), endLine);
    EXPECT_EQ(copies.size(), 2u);
    EXPECT_EQ(run.log.Text().find("r1@x.test"), std::string::npos) << run.log.Text();
}

// Cancel: every session finishes the copy it carries and starts no other.
TEST(Connections, CancelLetsTheCopiesUnderWayEnd)
{
    CFarmRun run(3, true);
    run.rig.progress.cancelAfter = 4;
    run.Deliver(30);
    EXPECT_EQ(run.result, 0);
    EXPECT_EQ(run.errorText, "Message transmission canceled");
    const std::size_t ended = run.farm.Ended().size();
    EXPECT_EQ(static_cast<int>(ended), run.farm.Mails());
    EXPECT_GE(ended, 4u);
    EXPECT_LE(ended, 6u);
    std::string endLine;
    EXPECT_EQ(LoggedCopies(run.log.Text(), endLine).size(), ended);
    EXPECT_EQ(endLine.rfind("Message canceled at ", 0), 0u) << endLine;
    EXPECT_EQ(run.rig.progress.closed, 0);
}

}  // namespace
