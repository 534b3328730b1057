// Faults on the wire: a session driven against a server that drops the connection, dribbles its
// replies, sends a megabyte, sends no code, never answers, stops reading or refuses QUIT. Each
// run must end with its exact failure text, a log that says how far it got, and no hang.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <thread>

#include "fault_support.h"
#include "support/loopback.h"

namespace faults {
namespace {

const std::string kData = "DATA\r\n" + kHeader + "Hello\r\n\r\n.\r\n";
const std::string kReceiveFailed = "SMTP Authentication could not be completed";

// Every reply of `script` sent one byte at a time.
CScript Bytewise(const CScript& script)
{
    CScript out;
    for (const CServerStep& step : script.steps) {
        if (step.kind != CServerStep::Kind::Send) {
            out.steps.push_back(step);
            continue;
        }
        std::string text;
        for (const std::string& piece : step.pieces)
            text += piece;
        out.SendBytewise(text, 1ms);
    }
    return out;
}

CTransportLimits QuickLimits()
{
    CTransportLimits limits = ShortLimits();
    limits.replyWait = 250ms;
    limits.dataEndWait = 300ms;
    limits.sendWait = 300ms;
    return limits;
}

// A copy cut off part-way through its attachment: the server reads the first line of the data
// and hangs up while megabytes are still on their way. The run ends there, before the second
// copy, and the log's byte count stops inside the first one.
TEST(WireFaults, ConnectionDroppedInTheMiddleOfData)
{
    CScratchFolder files;
    const std::string attachment = files.Path() + "/big.bin";
    WriteFile(attachment, std::string(16 << 20, 'a'));   // more than both socket buffers hold
    CScript script = Opening();
    script.Reply("250 sender ok").Reply("250 recipient ok").Reply("354 go ahead").Line().Close();
    CWireRun run(script, QuickLimits(), QuickFrom::Deliver);
    run.rig.run.copySize = 1;
    CMailMessage m = Message(2);
    m.attachments = {attachment};
    run.Run(m);

    EXPECT_EQ(run.delivered, 0);
    EXPECT_EQ(run.deliverError, "0:SMTP server error");
    EXPECT_EQ(run.quit, 0);
    EXPECT_EQ(run.quitError, "0:SMTP server didn't terminate session");
    EXPECT_EQ(run.rig.session.First().Connected(), 0);

    const std::string log = run.Log();
    const std::string upToEnd =
        kAttachmentAdded + attachment + kStarted + kMail + Rcpt("r0@x.test") + "Hi\r\n0:SMTP server error\r\n" + kWhen;
    EXPECT_EQ(log.substr(0, upToEnd.size()), upToEnd);
    const long total = TotalBytesInEndLine(log);
    const long beforeAttachment = static_cast<long>(kMail.size() + Rcpt("r0@x.test").size() + 6 + kHeader.size());
    EXPECT_GT(total, beforeAttachment + 1000) << log;
    EXPECT_LT(total, beforeAttachment + (16l << 20)) << log;
    // The temporary file of the encoded attachment is gone with the run.
    EXPECT_EQ(FileNames(run.scratch.Path()), std::vector<std::string>{"run.log"});
}

// The connection dropped at every other point of a copy: the step's text with code 0, and a log
// that ends right after the last line the run got to.
TEST(WireFaults, ConnectionDroppedAtEachStep)
{
    const std::string mail = kMail, rcpt = Rcpt("r0@x.test");
    struct {
        const char* name;
        CScript script;   // after the opening
        std::string errorText;
        std::string log;   // up to the end line
        std::size_t bytes;
    } cases[] = {
        {"after MAIL", CScript().Line().Close(), "0:SMTP server error", kStarted + mail, mail.size()},
        {"after RCPT", CScript().Reply("250 ok").Line().Close(), "0:SMTP server error", kStarted + mail + rcpt,
         mail.size() + rcpt.size()},
        {"after DATA", CScript().Reply("250 ok").Reply("250 ok").Line().Close(),
         "0:SMTP server didn't terminate session", kStarted + mail + rcpt, mail.size() + rcpt.size() + 6},
        {"after the end of data", CScript().Reply("250 ok").Reply("250 ok").Reply("354 go").Data().Close(),
         "0:SMTP server error", kStarted + mail + rcpt + "Hi\r\n", mail.size() + rcpt.size() + kData.size()},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        CWireRun run(Then(Opening(), c.script), QuickLimits(), QuickFrom::Deliver);
        CMailMessage m = Message(1);
        run.Run(m);
        EXPECT_EQ(run.delivered, 0);
        EXPECT_EQ(run.deliverError, c.errorText);
        EXPECT_EQ(run.Log(), c.log + EndLine(c.errorText, c.bytes));
        EXPECT_EQ(run.quit, 0);
        EXPECT_EQ(run.rig.session.First().Connected(), 0);
    }
}

// Every reply, continuation lines included, arrives one byte per packet: the dialogue and the log
// are exactly those of a server that answers at once.
TEST(WireFaults, ServerAnswersOneByteAtATime)
{
    CScript script;
    script.Send("220-test\r\n220 ready\r\n")
        .Reply("250-test\r\n250-SIZE 1000\r\n250 AUTH LOGIN")
        .Reply("504 no CRAM-MD5")
        .Reply("504 no LOGIN")
        .Reply("504 no LOGIN PLAIN")
        .Reply("250 hello")
        .Reply("250-sender\r\n250 ok")
        .Reply("250 recipient ok")
        .Reply("251 recipient forwarded")   // not 250: refused, the copy goes on
        .Reply("354 go ahead")
        .DataReply("250-queued\r\n250 as 12")
        .Reply("221 bye");
    CWireRun run(Bytewise(script));
    CMailMessage m = Message(2);
    run.Run(m);

    EXPECT_EQ(run.connected, 1);
    EXPECT_EQ(run.delivered, 0);
    EXPECT_EQ(run.deliverError, "251:SMTP server error");
    EXPECT_EQ(run.quit, 1);
    EXPECT_EQ(run.server.Received(), "EHLO 127.0.0.1\r\nAUTH CRAM-MD5\r\nAUTH LOGIN\r\nAUTH LOGIN PLAIN\r\n"
                                     "HELO client.test\r\n" + kMail + Rcpt("r0@x.test") + Rcpt("r1@x.test") + kData +
                                     "QUIT\r\n");
    const std::size_t bytes = kMail.size() + 2 * Rcpt("r0@x.test").size() + kData.size();
    EXPECT_EQ(run.Log(), kStarted + kMail + Rcpt("r0@x.test") + Rcpt("r1@x.test") + "Hi\r\n" +
                             EndLine("251:SMTP server error", bytes));
}

// Replies of a megabyte: one that ends is taken by its code whatever its length; one that never
// ends is a receive failure, and the session still closes without waiting on it.
TEST(WireFaults, MegabyteReplies)
{
    const std::string megabyte(1 << 20, 'x');
    std::string lines;   // a 1 MiB multi-line reply
    while (lines.size() < megabyte.size())
        lines += "250-" + std::string(58, 'y') + "\r\n";
    const std::size_t bytes = kMail.size() + Rcpt("r0@x.test").size() + kData.size();
    struct {
        const char* name;
        CScript script;
        int delivered;
        std::string errorText;
        std::string log;   // up to the end line
        std::size_t bytes;
    } cases[] = {
        {"greeting", [&] {
             CScript s;
             s.Send("220 " + megabyte + "\r\n").Reply("500 no EHLO").Reply("250 hello");
             Copy(s, 1).Reply("221 bye");
             return s;
         }(),
         1, "", kStarted + kMail + Rcpt("r0@x.test") + "Hi\r\n", bytes},
        {"MAIL, many lines", [&] {
             CScript s = Opening();
             s.Line().Send(lines + "250 ok\r\n").Reply("250 ok").Reply("354 go").DataReply("250 ok").Reply("221 bye");
             return s;
         }(),
         1, "", kStarted + kMail + Rcpt("r0@x.test") + "Hi\r\n", bytes},
        {"end of data refused at length", [&] {
             CScript s = Opening();
             s.Reply("250 ok").Reply("250 ok").Reply("354 go").DataReply("552 " + megabyte).Reply("221 bye");
             return s;
         }(),
         0, "552:SMTP server error", kStarted + kMail + Rcpt("r0@x.test") + "Hi\r\n", bytes},
        {"MAIL answered by two megabytes without a line end", [&] {
             CScript s = Opening();
             s.Line().Send("250 " + megabyte + megabyte).Hang();
             return s;
         }(),
         0, kReceiveFailed, kStarted + kMail, kMail.size()},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        CWireRun run(c.script, QuickLimits(), QuickFrom::Deliver);
        CMailMessage m = Message(1);
        run.Run(m);
        EXPECT_EQ(run.connected, 1);
        EXPECT_EQ(run.delivered, c.delivered);
        EXPECT_EQ(run.deliverError, c.errorText);
        EXPECT_EQ(run.Log(), c.log + EndLine(c.errorText, c.bytes));
        EXPECT_EQ(run.rig.session.First().Connected(), 0);
        EXPECT_LE(run.rig.session.First().LastReply().size(), run.rig.session.First().Channel().Limits().maxReplyBytes);
    }
}

// A reply with no digits has code 0: the step's own text, never an acceptance.
TEST(WireFaults, RepliesWithoutDigits)
{
    const std::string mail = kMail, rcpt = Rcpt("r0@x.test");
    struct {
        const char* name;
        CScript script;   // the whole dialogue
        std::string connectError;   // empty: Connect succeeds
        std::string errorText;
        std::string log;   // up to the end line
        std::size_t bytes;
    } cases[] = {
        {"greeting", CScript().Send("hello there\r\n"), "Server didn't respond", "", "", 0},
        {"HELO", CScript().Send("220 hi\r\n").Reply("500 no").Reply("hello"), "0:SMTP server error", "", "", 0},
        {"MAIL", Then(Opening(), CScript().Reply("sender ok").Reply("221 bye")), "", "0:SMTP server error",
         kStarted + mail, mail.size()},
        {"MAIL, empty line", Then(Opening(), CScript().Reply("").Reply("221 bye")), "", "0:SMTP server error",
         kStarted + mail, mail.size()},
        {"RCPT: the copy goes on without DATA",
         Then(Opening(), CScript().Reply("250 ok").Reply("ok").Reply("250 reset").Reply("221 bye")), "",
         "0:SMTP server error", kStarted + mail + rcpt, mail.size() + rcpt.size()},
        {"DATA", Then(Opening(), CScript().Reply("250 ok").Reply("250 ok").Reply("go ahead").Reply("221 bye")), "",
         "0:SMTP server didn't terminate session", kStarted + mail + rcpt, mail.size() + rcpt.size() + 6},
        {"end of data",
         Then(Opening(), CScript().Reply("250 ok").Reply("250 ok").Reply("354 go").DataReply("queued").Reply("221 bye")),
         "", "0:SMTP server error", kStarted + mail + rcpt + "Hi\r\n", mail.size() + rcpt.size() + kData.size()},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        CWireRun run(c.script, QuickLimits(), c.connectError.empty() ? QuickFrom::Deliver : QuickFrom::Connect);
        CMailMessage m = Message(1);
        run.Run(m);
        if (!c.connectError.empty()) {
            EXPECT_EQ(run.connected, 0);
            EXPECT_EQ(run.connectError, c.connectError);
            EXPECT_FALSE(run.rig.session.First().Channel().IsOpen());
            EXPECT_EQ(run.Log(), "");
            continue;
        }
        EXPECT_EQ(run.delivered, 0);
        EXPECT_EQ(run.deliverError, c.errorText);
        EXPECT_EQ(run.Log(), c.log + EndLine(c.errorText, c.bytes));
        EXPECT_EQ(run.quit, 1);
    }
}

// A server that goes silent: every wait ends after its limit with the receive failure text, and
// the run and QUIT both give up.
TEST(WireFaults, SilentServerTimesOut)
{
    const std::string mail = kMail, rcpt = Rcpt("r0@x.test");
    struct {
        const char* name;
        CScript script;
        std::string connectError;
        std::string log;
        std::size_t bytes;
    } cases[] = {
        {"no greeting", CScript().Hang(), "Server didn't respond", "", 0},
        {"no answer to EHLO or HELO", CScript().Send("220 hi\r\n").Hang(), kReceiveFailed, "", 0},
        {"after MAIL", Then(Opening(), CScript().Hang()), "", kStarted + mail, mail.size()},
        {"after RCPT", Then(Opening(), CScript().Reply("250 ok").Hang()), "", kStarted + mail + rcpt,
         mail.size() + rcpt.size()},
        {"after DATA", Then(Opening(), CScript().Reply("250 ok").Reply("250 ok").Hang()), "", kStarted + mail + rcpt,
         mail.size() + rcpt.size() + 6},
        {"after the end of data", Then(Opening(), CScript().Reply("250 ok").Reply("250 ok").Reply("354 go").Hang()), "",
         kStarted + mail + rcpt + "Hi\r\n", mail.size() + rcpt.size() + kData.size()},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        CWireRun run(c.script, QuickLimits(), c.connectError.empty() ? QuickFrom::Deliver : QuickFrom::Connect);
        CMailMessage m = Message(1);
        run.Run(m);
        if (!c.connectError.empty()) {
            EXPECT_EQ(run.connected, 0);
            EXPECT_EQ(run.connectError, c.connectError);
            EXPECT_FALSE(run.rig.session.First().Channel().IsOpen());
            continue;
        }
        EXPECT_EQ(run.delivered, 0);
        EXPECT_EQ(run.deliverError, kReceiveFailed);
        EXPECT_EQ(run.Log(), c.log + EndLine(kReceiveFailed, c.bytes));
        EXPECT_EQ(run.quit, 0);
        EXPECT_EQ(run.quitError, kReceiveFailed);
        EXPECT_EQ(run.rig.session.First().Connected(), 0);
    }
}

// Answers the opening, MAIL, RCPT and DATA, then stops reading until released; afterwards reads
// everything the client sent until it hangs up.
class CStallingServer {
public:
    CStallingServer()
    {
        listener = ListenOnLoopback(port, 1);
        if (port == 0)
            ADD_FAILURE() << "stalling server: bind/listen";
        worker = std::thread([this] { Run(); });
    }
    ~CStallingServer()
    {
        Release();
        if (worker.joinable())
            worker.join();
        ::close(listener);
    }

    void Release() { released = true; }
    // Everything received, once the client has hung up.
    std::string Received()
    {
        Release();
        if (worker.joinable())
            worker.join();
        return received;
    }

    int port = 0;

private:
    bool ReadLine(int fd)
    {
        char c;
        while (::recv(fd, &c, 1, 0) == 1) {
            received += c;
            if (c == '\n')
                return true;
        }
        return false;
    }

    void Run()
    {
        pollfd p{listener, POLLIN, 0};
        if (::poll(&p, 1, 10000) <= 0)
            return;
        int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        auto say = [fd](const std::string& text) { ::send(fd, text.data(), text.size(), MSG_NOSIGNAL); };
        say("220 hi\r\n");
        const char* replies[] = {"500 no EHLO\r\n", "250 hello\r\n", "250 ok\r\n", "250 ok\r\n", "354 go\r\n"};
        for (const char* reply : replies) {
            if (!ReadLine(fd))
                break;
            say(reply);
        }
        while (!released)
            std::this_thread::sleep_for(10ms);
        char buffer[65536];
        for (;;) {
            pollfd q{fd, POLLIN, 0};
            if (::poll(&q, 1, 5000) <= 0)
                break;
            ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0)
                break;
            received.append(buffer, static_cast<std::size_t>(n));
        }
        ::close(fd);
    }

    int listener = -1;
    std::atomic<bool> released{false};
    std::string received;
    std::thread worker;
};

// A server that stops reading in the middle of an attachment: the send gives up after its limit,
// the unfinished copy is never ended (no recipient gets a cut attachment), and the run fails.
TEST(WireFaults, ServerStopsReadingDuringData)
{
    CScratchFolder files;
    const std::string attachment = files.Path() + "/big.bin";
    WriteFile(attachment, std::string(16 << 20, 'b'));
    CStallingServer server;
    CSessionRig rig(server.port);
    rig.session.SetLimits(PatientLimits());
    rig.platform.tempFolder = files.Path();
    const std::string logPath = files.Path() + "/run.log";
    std::FILE* log = std::fopen(logPath.c_str(), "ab");
    CMailMessage m = Message(1);
    m.attachments = {attachment};

    ASSERT_EQ(rig.Connect(), 1);
    rig.session.SetLimits(QuickLimits());   // the server is about to stop reading
    EXPECT_EQ(rig.Deliver(m, log), 0);
    EXPECT_EQ(rig.session.GetErrorText(), kReceiveFailed);
    EXPECT_EQ(rig.session.Quit(), 0);
    rig.session.First().Channel().Close();
    std::fclose(log);

    const std::string received = server.Received();
    const std::size_t data = received.find("DATA\r\n");
    ASSERT_NE(data, std::string::npos);
    EXPECT_EQ(received.find("\r\n.\r\n", data), std::string::npos);
    const std::string text = ReadFile(logPath);
    EXPECT_NE(text.find("Hi\r\n" + kReceiveFailed + "\r\n" + kWhen + ", "), std::string::npos) << text;
    EXPECT_LT(TotalBytesInEndLine(text), 16l << 20);
}

// QUIT refused, unanswered, dropped or answered without a code: the delivery and its log stand,
// Quit says what went wrong and the session is closed all the same.
TEST(WireFaults, RefusedQuit)
{
    struct {
        const char* name;
        CScript quit;
        std::string errorText;
    } cases[] = {
        {"refused", CScript().Reply("500 not now"), "500:SMTP server didn't terminate session"},
        {"no digits", CScript().Reply("bye"), "0:SMTP server didn't terminate session"},
        {"dropped", CScript().Line().Close(), "0:SMTP server didn't terminate session"},
        {"never answered", CScript().Hang(), kReceiveFailed},
    };
    const std::size_t bytes = kMail.size() + Rcpt("r0@x.test").size() + kData.size();
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        CScript script = Opening();
        Copy(script, 1);
        CWireRun run(Then(script, c.quit), QuickLimits(),
                     c.errorText == kReceiveFailed ? QuickFrom::Quit : QuickFrom::Never);   // never answered
        CMailMessage m = Message(1);
        run.Run(m);
        EXPECT_EQ(run.delivered, 1);
        EXPECT_EQ(run.deliverError, "");
        EXPECT_EQ(run.quit, 0);
        EXPECT_EQ(run.quitError, c.errorText);
        EXPECT_EQ(run.rig.session.First().Connected(), 0);
        EXPECT_FALSE(run.rig.session.First().Channel().IsOpen());
        EXPECT_EQ(run.Log(), kStarted + kMail + Rcpt("r0@x.test") + "Hi\r\n" + EndLine("", bytes));
        EXPECT_EQ(run.Sent(), kMail + Rcpt("r0@x.test") + kData + "QUIT\r\n");
    }
}

}  // namespace
}  // namespace faults
