// Servers that refuse the program's "MAIL From: <...>" form with 501 (Dovecot's submission
// server does): the command goes again in RFC 5321's form, which the session keeps, on the
// lock-step path, over pipelined copies and over several connections.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>

#include "support/scripted_server.h"
#include "support/smtp_dialogue.h"
#include "support/transport_test_support.h"

namespace {

// Unlike the other file's header block, this one has no X-mailer line.
const std::string kHeader = "Date: 14 Nov 23 22:13 GMT\r\nFrom: Ann <ann@example.com>\r\nTo: list <ann@example.com>\r\n"
                            "Subject: Hi\r\nMIME-Version: 1.0\r\n\r\n";
// One copy's data after DATA: header, body, and the end-of-data line.
const std::string kContent = kHeader + "Hello\r\n\r\n.\r\n";
// EHLO, a CRAM-MD5 attempt the script refuses with 504, then AUTH LOGIN with the two credential
// lines from SetCredentials.
const std::string kAuthOpening = "EHLO 127.0.0.1\r\nAUTH CRAM-MD5\r\nAUTH LOGIN\r\nYW5u\r\ncHc=\r\n";
// No space between the colon and the path, and FROM in capitals.
const std::string kStrictMail = "MAIL FROM:<ann@example.com>\r\n";

std::string StrictRcpt(const std::string& address) { return "RCPT TO:<" + address + ">\r\n"; }

// What a strict server refuses: the space before the path of MAIL, of RCPT, or of both.
enum class Refuses { Both, RcptOnly, AddressR1 };

// A small SMTP server with RFC 5321's syntax rules, one transaction at a time.
struct CStrictServer {
    // `mail` and `recipients` track the open transaction. RSET clears them, and so does the reply
    // to the data.
    Refuses refuses;
    bool mail = false;
    int recipients = 0;
    bool inData = false;

    std::string Answer(const std::string& line)
    {
        // The first input after 354 is taken as the message data and answered as its end, which
        // also ends the transaction.
        if (inData) {
            inData = false;
            mail = false;
            recipients = 0;
            return "250 2.0.0 queued\r\n";
        }
        // Only the spaced MAIL form is refused, and only in Both mode. The strict form falls
        // through to the 250 below.
        if (line.rfind("MAIL From: <", 0) == 0 && refuses == Refuses::Both)
            return "501 5.5.4 Invalid FROM: Unexpected whitespace\r\n";
        if (line.rfind("MAIL", 0) == 0) {
            mail = true;
            return "250 2.1.0 OK\r\n";
        }
        if (line.rfind("RCPT", 0) == 0) {
            // Ordered before the form checks, so that in a pipelined group whose MAIL was refused,
            // each RCPT gets 503 whatever its form.
            if (!mail)
                return "503 5.5.1 MAIL needed first\r\n";
            // In AddressR1 mode, both forms are accepted here, and only an r1 address is refused,
            // in either form.
            if (line.rfind("RCPT TO: <", 0) == 0 && refuses != Refuses::AddressR1)
                return "501 5.5.4 Invalid TO: Unexpected whitespace\r\n";
            if (refuses == Refuses::AddressR1 && line.find("r1@") != std::string::npos)
                return "501 5.1.3 Bad recipient address syntax\r\n";
            ++recipients;
            return "250 2.1.5 OK\r\n";
        }
        if (line == "DATA") {
            if (!mail || recipients == 0)
                return "503 5.5.1 No valid recipients\r\n";
            inData = true;
            return "354 OK\r\n";
        }
        // RSET clears the transaction, then shares the plain 250 with every other command.
        if (line == "RSET") {
            mail = false;
            recipients = 0;
        }
        return "250 OK\r\n";
    }
};

// The scripted replies cover the EHLO, the refused CRAM-MD5, the two login prompts and the
// success. Every later line goes to the strict server.
CScript StrictScript(bool pipelining, Refuses refuses)
{
    CScript s;
    s.Send("220 strict ESMTP\r\n")
        .Reply(pipelining ? "250-strict\r\n250-PIPELINING\r\n250 AUTH LOGIN" : "250-strict\r\n250 AUTH LOGIN")
        .Reply("504 no CRAM-MD5")
        .Reply("334 VXNlcm5hbWU6")
        .Reply("334 UGFzc3dvcmQ6")
        .Reply("235 welcome");
    // The server is held by shared_ptr, so every copy of the lambda, and of the script holding it,
    // answers from one transaction state.
    auto server = std::make_shared<CStrictServer>(CStrictServer{refuses});
    s.Serve([server](const std::string& line) { return server->Answer(line); });
    return s;
}

struct CStrictCase {
    const char* name;
    bool pipelining;
    Refuses refuses;
    int result;
    std::string received;   // after the opening
    std::string log;        // the copies' command lines in the log
};

// With MAIL refused in lock step, the copy starts again in strict form and keeps it. With only
// RCPT refused, just that RCPT is repeated, and MAIL switches from the next copy on. Only the
// accepted form of each command reaches the log.
TEST(StrictPaths, RefusedFormIsRepeatedInRfc5321FormAndKept)
{
    const std::string copy0 = StrictRcpt("r0@x.test") + "DATA\r\n" + kContent;
    const std::string copy1 = StrictRcpt("r1@x.test") + "DATA\r\n" + kContent;
    const CStrictCase cases[] = {
        {"lock-step, MAIL refused", false, Refuses::Both, 1,
         kMail + kStrictMail + copy0 + kStrictMail + copy1 + "QUIT\r\n",
         kStrictMail + StrictRcpt("r0@x.test") + kStrictMail + StrictRcpt("r1@x.test")},
        {"lock-step, only RCPT refused", false, Refuses::RcptOnly, 1,
         kMail + Rcpt("r0@x.test") + copy0 + kStrictMail + copy1 + "QUIT\r\n",
         kMail + StrictRcpt("r0@x.test") + kStrictMail + StrictRcpt("r1@x.test")},
        // The pipelined group's replies are all read before the copy starts again.
        {"pipelined, MAIL refused", true, Refuses::Both, 1,
         kMail + Rcpt("r0@x.test") + "DATA\r\n" + kStrictMail + copy0 + kStrictMail + copy1 + "QUIT\r\n",
         kStrictMail + StrictRcpt("r0@x.test") + kStrictMail + StrictRcpt("r1@x.test")},
        // A 501 for the address itself stays that recipient's outcome after the one repeat.
        {"lock-step, an address refused in both forms", false, Refuses::AddressR1, 0,
         kMail + Rcpt("r0@x.test") + "DATA\r\n" + kContent + kMail + Rcpt("r1@x.test") + StrictRcpt("r1@x.test") +
             "RSET\r\nQUIT\r\n",
         kMail + Rcpt("r0@x.test") + kMail + StrictRcpt("r1@x.test")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CScriptedServer server(StrictScript(c.pipelining, c.refuses));
        CSessionRig rig(server.Port());
        rig.session.SetCredentials("ann", "pw");
        // With a copy size of 1, the two recipients go as two copies, so the second shows whether
        // the strict form was kept.
        rig.run.copySize = 1;
        ASSERT_EQ(rig.Connect(), 1) << rig.session.GetErrorText();
        EXPECT_EQ(rig.session.First().Pipelining(), c.pipelining);
        CMailMessage m = MessageWithHeader(kHeader, 2);
        CLog log;
        EXPECT_EQ(rig.Deliver(m, log.File()), c.result) << rig.session.GetErrorText();
        if (c.result)
            EXPECT_EQ(rig.session.GetErrorText(), "");
        else
            EXPECT_EQ(rig.session.GetErrorText(), "501:SMTP server error");
        rig.session.Quit();
        EXPECT_EQ(server.Received(), kAuthOpening + c.received);
        std::string commands;
        const std::string text = log.Text();
        // The log is split at CRLF, keeping only MAIL and RCPT lines. A last piece without CRLF
        // ends the loop.
        for (std::size_t at = 0; at < text.size();) {
            const std::size_t end = text.find("\r\n", at);
            const std::string line = text.substr(at, end - at + 2);
            if (line.rfind("MAIL ", 0) == 0 || line.rfind("RCPT ", 0) == 0)
                commands += line;
            at = end == std::string::npos ? text.size() : end + 2;
        }
        EXPECT_EQ(commands, c.log);
    }
}

// Each connection of a run learns the form for itself; every copy arrives once.
TEST(StrictPaths, EachConnectionSwitchesOnItsOwn)
{
    CScriptedServer first(StrictScript(false, Refuses::Both));
    // Both servers use the strict script, so each connection must meet the first refusal on its
    // own.
    CScriptedServer second(StrictScript(false, Refuses::Both), first);
    CSessionRig rig(first.Port());
    rig.session.SetCredentials("ann", "pw");
    rig.run.copySize = 1;
    // With two connections and four one-recipient copies, the copies are spread over both servers.
    // The sum of strict MAIL lines must still be exactly four, one per copy.
    rig.run.connections = 2;
    ASSERT_EQ(rig.Connect(), 1) << rig.session.GetErrorText();
    CMailMessage m = MessageWithHeader(kHeader, 4);
    EXPECT_EQ(rig.Deliver(m, nullptr), 1) << rig.session.GetErrorText();
    rig.session.Quit();
    int strictCopies = 0;
    for (CScriptedServer* server : {&first, &second}) {
        const std::string received = server->Received();
        std::size_t copies = 0;
        for (std::size_t at = received.find(kStrictMail); at != std::string::npos; at = received.find(kStrictMail, at + 1))
            ++copies;
        strictCopies += static_cast<int>(copies);
        // The specified form once at most, before the first strict line.
        const std::size_t specified = received.find(kMail);
        if (copies > 0) {
            EXPECT_EQ(specified, received.find("MAIL ", kAuthOpening.size())) << received;
            EXPECT_EQ(received.find(kMail, specified + 1), std::string::npos) << received;
        }
    }
    EXPECT_EQ(strictCopies, 4);
}

TEST(StrictPaths, StrictPathForm)
{
    // The form loses the space after the colon, and From becomes FROM. A null path is kept, and a
    // line without a path is returned unchanged.
    EXPECT_EQ(StrictPathForm("MAIL From: <a@b.test>\r\n"), "MAIL FROM:<a@b.test>\r\n");
    EXPECT_EQ(StrictPathForm("RCPT TO: <a@b.test>\r\n"), "RCPT TO:<a@b.test>\r\n");
    EXPECT_EQ(StrictPathForm("MAIL From: <>\r\n"), "MAIL FROM:<>\r\n");
    EXPECT_EQ(StrictPathForm("DATA\r\n"), "DATA\r\n");
}

}  // namespace
