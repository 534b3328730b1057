// The SMTP session and its delivery loop against the scripted server: whole dialogues byte for
// byte, the log, the progress units, every refusal, Cancel and pauses.
#include <gtest/gtest.h>

#include <netdb.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/child_server.h"
#include "mime/attachment.h"
#include "mime/header_block.h"
#include "mime/quoted_printable.h"
#include "support/scripted_server.h"
#include "support/smtp_dialogue.h"
#include "support/test_files.h"
#include "net/failure.h"
#include "support/transport_test_support.h"

namespace {

// The header block shared by most tests, ending in its blank line. Its Date matches the fixed
// clock that stamps the log lines as "11/14/23 22:13:20".
const std::string kHeader = "Date: 14 Nov 23 22:13 GMT\r\nFrom: Ann <ann@example.com>\r\nTo: list <ann@example.com>\r\n"
                            "Subject: Hi\r\nMIME-Version: 1.0\r\nX-mailer: Quillet\r\n\r\n";
const std::string kPersonalHeader = "Date: 14 Nov 23 22:13 GMT\r\nFrom: Ann <ann@example.com>\r\nTo: " +
                                    std::string(toHeaderMarker) + "\r\nSubject: Hi\r\nMIME-Version: 1.0\r\n\r\n";

CMailMessage Message(int recipients) { return MessageWithHeader(kHeader, recipients); }

// Runs Connect, Deliver and Quit against `script` (which must include the opening and QUIT).
struct CRun {
    CScriptedServer server;
    CSessionRig rig;
    CLog log;
    int result = -1;
    // Kept because Quit may set its own error text, which would hide what Deliver left.
    std::string errorText;   // right after Deliver, before Quit could change it

    explicit CRun(CScript script) : server(std::move(script)), rig(server.Port()) {}

    // Returns only what the server received after the opening, so the expectations in each test
    // start at MAIL. If the opening differs, it returns everything prefixed with "opening: ", so a
    // failing comparison shows the bad opening. Quit and the channel close run even when Deliver
    // failed.
    std::string Deliver(CMailMessage& message)
    {
        if (rig.Connect() != 1)
            return "connect failed: " + rig.session.GetErrorText();
        result = rig.Deliver(message, log.File());
        errorText = rig.session.GetErrorText();
        rig.session.Quit();
        rig.session.First().Channel().Close();
        std::string all = server.Received();
        return all.compare(0, kOpening.size(), kOpening) == 0 ? all.substr(kOpening.size()) : "opening: " + all;
    }
};

// The setting reads host:port:copy size, with 25 as the default for both numbers. "relay:0" and
// "relay:x:-3" fall back to 25 and 25. "relay::7" keeps port 25 and copy size 7. "relay:2525x:9y"
// takes the leading digits, 2525 and 9. ":587" leaves the host empty.
TEST(ParseServerSpec, Table)
{
    struct {
        const char* setting;
        const char* host;
        int port;
        int copySize;
    } cases[] = {
        {"relay:2525:5", "relay", 2525, 5}, {"relay", "relay", 25, 25},   {"relay:0", "relay", 25, 25},
        {"relay::7", "relay", 25, 7},       {":587", "", 587, 25},        {"relay:x:-3", "relay", 25, 25},
        {"relay:2525x:9y", "relay", 2525, 9},
    };
    for (const auto& c : cases) {
        // Only parsing is tested here and nothing connects, so the port given to the rig plays no
        // part.
        CSessionRig rig(1);
        rig.session.ParseServerSpec(c.setting, 25);
        // The setting itself is kept verbatim, whatever the parse made of it.
        EXPECT_EQ(rig.session.First().ServerSpec(), c.setting);
        EXPECT_EQ(rig.session.Host(), c.host) << c.setting;
        EXPECT_EQ(rig.session.Port(), c.port) << c.setting;
        EXPECT_EQ(rig.session.CopySize(), c.copySize) << c.setting;
    }
}

// A fresh session holds the defaults and no connection. Quit on it succeeds with nothing to close.
// SendMessage refuses with "Must be connected".
TEST(SmtpSession, ConstructedState)
{
    CSilentUserInterface ui;
    CSmtpLanes session(ui);
    CMailMessage prepared = Message(1);
    ASSERT_EQ(PrepareMessage(prepared, CFixedPlatform()), 1);
    EXPECT_NE(prepared.headerText.find("X-mailer: Quillet\r\n"), std::string::npos) << prepared.headerText;
    EXPECT_EQ(session.Port(), 25);
    EXPECT_EQ(session.CopySize(), 25);
    EXPECT_EQ(session.First().Connected(), 0);
    EXPECT_EQ(session.Quit(), 1);
    CMailMessage m = Message(1);
    EXPECT_EQ(session.SendMessage(m, nullptr), 0);
    EXPECT_EQ(session.GetErrorText(), "Must be connected");
}

// A plain run: one copy for two recipients, the body's dot lines stuffed, the log and the
// progress units exactly as sent.
TEST(Delivery, PlainRun)
{
    // The body's lines ".", ".hidden" and ".." start with a dot and gain one: "..", "..hidden" and
    // "...". "fine." ends with a dot and is left alone.
    CScript script = Opening();
    Copy(script, 2).Reply("221 bye");
    CRun run(script);
    CMailMessage m = Message(2);
    m.body = ".\r\n.hidden\r\nfine.\r\n..\r\nend\r\n";
    EXPECT_EQ(run.Deliver(m), kMail + Rcpt("r0@x.test") + Rcpt("r1@x.test") + "DATA\r\n" + kHeader +
                                  "..\r\n..hidden\r\nfine.\r\n...\r\nend\r\n" + "\r\n.\r\n" + "QUIT\r\n");
    EXPECT_EQ(run.result, 1);
    EXPECT_EQ(run.rig.session.GetErrorText(), "");
    // The bytes counted are MAIL, two RCPT lines of equal length, 6 for "DATA\r\n", the header,
    // and 31 for the stuffed body (4 + 10 + 7 + 5 + 5). The last 5 are for "\r\n.\r\n". QUIT is
    // not counted.
    const std::size_t bytes = kMail.size() + 2 * Rcpt("r0@x.test").size() + 6 + kHeader.size() + 31 + 5;
    // The log holds the start line, the commands, the subject and the success line with the fixed
    // time.
    EXPECT_EQ(run.log.Text(), kStarted + kMail + Rcpt("r0@x.test") + Rcpt("r1@x.test") +
                                  "Hi\r\nMessage successfully sent at 11/14/23 22:13:20, " + std::to_string(bytes) +
                                  " total bytes sent.\r\n");
    // The total is 10240 units per recipient, so two recipients give 20480. One value is reported
    // as each recipient is taken: 10240, then 20480.
    EXPECT_EQ(run.rig.progress.total, 20480u);
    EXPECT_EQ(run.rig.progress.textId, 3001);
    EXPECT_EQ(run.rig.progress.values, (std::vector<std::uint64_t>{10240, 20480}));
    EXPECT_EQ(run.rig.progress.closed, 1);
    EXPECT_EQ(m.body, ".\r\n.hidden\r\nfine.\r\n..\r\nend\r\n");   // the definition is not stuffed
}

// A soft line break can put a "." at the start of a line: it is stuffed after encoding, and the
// header gains the quoted-printable labels once.
TEST(Delivery, QuotedPrintableTextIsStuffedAsSent)
{
    // The byte 0xE9 is not ASCII, so the text goes as quoted-printable. "=E9" plus 70 letters is
    // 73 characters, past the 72 limit, so a soft break ends the line. ".hidden" then starts the
    // next line and must be stuffed as "..hidden".
    std::string body = "\xe9" + std::string(70, 'a') + ".hidden\r\n";
    std::string encoded = body;
    ASSERT_EQ(EncodeQuotedPrintable(encoded, 72), 1);
    ASSERT_EQ(encoded, "=E9" + std::string(70, 'a') + "=\r\n.hidden\r\n");   // the case at hand

    CScript script = Opening();
    Copy(script, 1).Reply("221 bye");
    CRun run(script);
    CMailMessage m = Message(1);
    m.body = body;
    std::string labelled = kHeader;
    // The two labels go in just before the X-mailer line, and only once.
    labelled.insert(labelled.find("X-mailer"),
                    "Content-type: text/plain; charset=ISO-8859-1\r\nContent-transfer-encoding: Quoted-printable\r\n");
    EXPECT_EQ(run.Deliver(m), kMail + Rcpt("r0@x.test") + "DATA\r\n" + labelled + "=E9" + std::string(70, 'a') +
                                  "=\r\n..hidden\r\n\r\n.\r\nQUIT\r\n");
    EXPECT_EQ(m.headerText, labelled);   // kept in the definition, as the later copies need it
}

// 26 recipients with the default copy size of 25 make a copy of 25 RCPT lines, then a copy of 1.
// There are 26 progress values, one per recipient. CopySize itself is not changed.
TEST(Delivery, BatchOfTwentySixGoesAsTwoCopies)
{
    CScript script = Opening();
    Copy(script, 25);
    Copy(script, 1).Reply("221 bye");
    CRun run(script);
    CMailMessage m = Message(26);
    std::string expected = kMail;
    for (int i = 0; i < 25; ++i)
        expected += Rcpt("r" + std::to_string(i) + "@x.test");
    expected += "DATA\r\n" + kHeader + "Hello\r\n\r\n.\r\n" + kMail + Rcpt("r25@x.test") + "DATA\r\n" + kHeader +
                "Hello\r\n\r\n.\r\nQUIT\r\n";
    EXPECT_EQ(run.Deliver(m), expected);
    EXPECT_EQ(run.result, 1);
    EXPECT_EQ(run.rig.progress.values.size(), 26u);
    EXPECT_EQ(run.rig.session.CopySize(), 25);
}

CMailMessage PersonalMessage()
{
    CMailMessage m = Message(0);
    m.headerText = kPersonalHeader;
    m.body = "Dear NAME,\r\n.CODE\r\n";
    m.cc = "Carl <c@x.test>";
    m.bcc = "d@x.test; C@X.test";   // the second is a duplicate of the Cc address
    m.recipientTable.delimiter = ",";
    m.recipientTable.rows = {{"EMAIL", "NAME", "CODE=none"}, {"a@x.test", "Al", "A1"}, {"b@x.test", "Zo\xeb", ""}};
    m.recipientAddresses = {"a@x.test", "b@x.test"};
    m.recipientNames = {"Al", ""};
    return m;
}

// One copy per recipient, each with the Cc and Bcc addresses, its own To line and fields; only
// the copy whose text needs quoted-printable gets the labels.
TEST(Delivery, PersonalizedRunWithCcAndBcc)
{
    CScript script = Opening();
    Copy(script, 3);
    Copy(script, 3).Reply("221 bye");
    CRun run(script);
    run.rig.run.copySize = 10;
    CMailMessage m = PersonalMessage();
    auto header = [](const std::string& to, bool qp) {
        std::string h = kPersonalHeader;
        h.replace(h.find(toHeaderMarker), std::strlen(toHeaderMarker), to);
        if (qp)
            h.insert(h.find("\r\n\r\n") + 2,
                     "Content-type: text/plain; charset=ISO-8859-1\r\nContent-transfer-encoding: Quoted-printable\r\n");
        return h;
    };
    // After de-duplication, each copy adds exactly c and d, giving three RCPT lines per copy.
    std::string extras = Rcpt("c@x.test") + Rcpt("d@x.test");
    // ".CODE" becomes ".A1" or ".none" and is then stuffed. Only b's copy, whose name encodes as
    // "Zo=EB", carries the quoted-printable labels.
    EXPECT_EQ(run.Deliver(m), kMail + Rcpt("a@x.test") + extras + "DATA\r\n" + header("Al <a@x.test>", false) +
                                  "Dear Al,\r\n..A1\r\n\r\n.\r\n" + kMail + Rcpt("b@x.test") + extras + "DATA\r\n" +
                                  header("<b@x.test>", true) + "Dear Zo=EB,\r\n..none\r\n\r\n.\r\nQUIT\r\n");
    EXPECT_EQ(run.result, 1);
    EXPECT_EQ(run.rig.run.copySize, 10);
    EXPECT_EQ(m.headerText, kPersonalHeader);
    // Only the start of the log is compared: the start line, then the first copy's MAIL and its
    // three RCPT lines.
    EXPECT_EQ(run.log.Text().substr(0, kStarted.size() + kMail.size() + 3 * Rcpt("a@x.test").size()),
              kStarted + kMail + Rcpt("a@x.test") + extras);
}

// Attachment fixtures: two files in a scratch folder, and the parts the encoder makes of them.
struct CAttachments {
    // The parts fixture, expected.parts, is written into this same folder, next to the two files.
    CScratchFolder folder;
    std::string a = folder.Path() + "/report.bin";
    std::string b = folder.Path() + "/notes.pdf";

    CAttachments()
    {
        std::string bytes;
        // 5000 bytes from i * 7 cast to char, so the file holds non-text bytes.
        for (int i = 0; i < 5000; ++i)
            bytes += static_cast<char>(i * 7);
        WriteFile(a, bytes);
        WriteFile(b, "%PDF tiny\n.\n");
    }

    // What WriteAttachmentPart produces for `paths`, with its log lines.
    std::string Parts(const std::vector<std::string>& paths, const std::string& boundary, std::string* log = nullptr)
    {
        std::string out = folder.Path() + "/expected.parts";
        std::remove(out.c_str());
        CLog l;
        CSilentUserInterface ui;
        CFixedPlatform platform;
        for (std::string p : paths)
            WriteAttachmentPart(p, out, boundary, kEncodingBase64, 1, l.File(), ui, platform);
        if (log)
            *log = l.Text();
        return ReadFile(out);
    }
};

// With attachments, the body goes as the first MIME part after this preamble and boundary,
// labelled 7-bit US-ASCII.
const std::string kAsciiPreamble = "This is a multi-part message in MIME format.\r\n\r\n--" + std::string(kDefaultBoundary) +
                                   "\r\nContent-Type: text/plain; charset=US-ASCII\r\nContent-transfer-encoding: 7BIT\r\n"
                                   "Content-description: Mail message body\r\n\r\n";

TEST(Delivery, AttachmentsEncodedOnceAndStreamedToEveryCopy)
{
    CAttachments files;
    std::string encoderLog;
    const std::string parts = files.Parts({files.a, files.b}, kDefaultBoundary, &encoderLog);
    // Base64 turns the 5000-byte file alone into more than 6000 bytes.
    ASSERT_GT(parts.size(), 6000u);

    CScript script = Opening();
    Copy(script, 1);
    Copy(script, 1).Reply("221 bye");
    CRun run(script);
    run.rig.run.copySize = 1;
    run.rig.platform.tempFolder = files.folder.Path();
    CMailMessage m = Message(2);
    m.attachments = {files.a, files.b};
    // Each copy is header, preamble, body, the boundary, the encoded parts, and the closing "--"
    // before end of data.
    std::string copy = "DATA\r\n" + kHeader + kAsciiPreamble + "Hello\r\n\r\n--" + kDefaultBoundary + parts +
                       "--\r\n\r\n.\r\n";
    EXPECT_EQ(run.Deliver(m), kMail + Rcpt("r0@x.test") + copy + kMail + Rcpt("r1@x.test") + copy + "QUIT\r\n");
    EXPECT_EQ(run.result, 1);
    // The encoder's lines come before the first copy; the temporary file is gone.
    EXPECT_EQ(run.log.Text().rfind(encoderLog + kStarted, 0), 0u);
    // Only the two files and expected.parts remain, so the session's temporary parts file was
    // deleted.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(files.folder.Path()), {}), 3);
    // Each of the two copies counts 10240 units for its recipient plus the full size of the parts
    // it streams.
    EXPECT_EQ(run.rig.progress.total, 2 * 10240 + 2 * parts.size());
    EXPECT_EQ(run.rig.progress.values.back(), run.rig.progress.total);
}

// The second path holds CODE, so each copy encodes its own file: A1.txt for Al, and none.txt for b
// through the default.
TEST(Delivery, PersonalAttachmentPathsAreEncodedPerCopy)
{
    CAttachments files;
    WriteFile(files.folder.Path() + "/A1.txt", "for Al\r\n");
    WriteFile(files.folder.Path() + "/none.txt", "for the rest\r\n");
    std::string logA, logB;
    const std::string partsA = files.Parts({files.b, files.folder.Path() + "/A1.txt"}, kDefaultBoundary, &logA);
    const std::string partsB = files.Parts({files.b, files.folder.Path() + "/none.txt"}, kDefaultBoundary, &logB);

    CScript script = Opening();
    Copy(script, 3);
    Copy(script, 3).Reply("221 bye");
    CRun run(script);
    run.rig.platform.tempFolder = files.folder.Path();
    CMailMessage m = PersonalMessage();
    m.body = "Hi NAME\r\n";
    m.attachments = {files.b, files.folder.Path() + "/CODE.txt"};
    std::string sent = run.Deliver(m);
    EXPECT_NE(sent.find("Hi Al\r\n\r\n--" + std::string(kDefaultBoundary) + partsA + "--\r\n\r\n.\r\n"), std::string::npos);
    EXPECT_NE(sent.find(partsB + "--\r\n\r\n.\r\nQUIT\r\n"), std::string::npos);
    EXPECT_EQ(run.result, 1);
    std::string log = run.log.Text();
    // The first copy's encoder lines come after the start line, unlike the shared encoding in the
    // previous test.
    EXPECT_LT(log.find(kStarted), log.find(logA));   // encoded inside each copy
    EXPECT_NE(log.find(logB), std::string::npos);
    EXPECT_EQ(m.attachments[1], files.folder.Path() + "/CODE.txt");
}

// Every refusal of the delivery loop, with its text and how far the run went.
struct RefusalCase {
    const char* name;
    CScript script;            // after the opening
    int recipients;
    std::string errorText;
    std::string sent;          // after the opening
};

// Each script below picks up after the opening. The result is 0 in every case, even where copies
// were still sent.
std::vector<RefusalCase> RefusalCases()
{
    const std::string data = "DATA\r\n" + kHeader + "Hello\r\n\r\n.\r\n";
    std::vector<RefusalCase> cases;
    // A refused MAIL ends the copy before any RCPT, and the run goes straight to QUIT.
    cases.push_back({"MAIL refused", CScript().Reply("550 sender unknown").Reply("221 bye"), 2,
                     "550:SMTP server error", kMail + "QUIT\r\n"});
    // r0 is refused, r1 is accepted, and the copy is still sent. The earlier 550 remains the run's
    // error after the 250 that follows the data.
    cases.push_back({"one RCPT refused: the copy goes on",
                     CScript().Reply("250 ok").Reply("550 no such user").Reply("250 ok").Reply("354 go")
                         .DataReply("250 queued").Reply("221 bye"),
                     2, "550:SMTP server error", kMail + Rcpt("r0@x.test") + Rcpt("r1@x.test") + data + "QUIT\r\n"});
    cases.push_back({"DATA refused", CScript().Reply("250 ok").Reply("250 ok").Reply("554 no").Reply("221 bye"), 1,
                     "554:SMTP server didn't terminate session", kMail + Rcpt("r0@x.test") + "DATA\r\nQUIT\r\n"});
    cases.push_back({"end of data refused",
                     CScript().Reply("250 ok").Reply("250 ok").Reply("250 ok").Reply("354 go").DataReply("552 too big")
                         .Reply("221 bye"),
                     2, "552:SMTP server error", kMail + Rcpt("r0@x.test") + Rcpt("r1@x.test") + data + "QUIT\r\n"});
    // Line() takes DATA without answering, then the server closes. The reply code is 0, and no
    // QUIT can be sent.
    cases.push_back({"connection closed mid-run", CScript().Reply("250 ok").Reply("250 ok").Line().Close(), 1,
                     "0:SMTP server didn't terminate session", kMail + Rcpt("r0@x.test") + "DATA\r\n"});
    // Hang never answers the end of data, so the wait for it is bounded by dataEndWait, set in the
    // test below.
    cases.push_back({"server stops answering at the end of data",
                     CScript().Reply("250 ok").Reply("250 ok").Reply("354 go").Hang(), 1,
                     "SMTP Authentication could not be completed",
                     kMail + Rcpt("r0@x.test") + data + "QUIT\r\n"});
    // Every recipient of the first copy refused: no DATA for nobody, the next copy still goes.
    CScript allRefused;
    // The three replies answer MAIL, the only RCPT, and the RSET sent in place of DATA.
    allRefused.Reply("250 ok").Reply("550 no").Reply("250 reset");
    Copy(allRefused, 1).Reply("221 bye");
    cases.push_back({"every RCPT of a copy refused", allRefused, 2, "550:SMTP server error",
                     kMail + Rcpt("r0@x.test") + "RSET\r\n" + kMail + Rcpt("r1@x.test") + data + "QUIT\r\n"});
    return cases;
}

TEST(Delivery, Refusals)
{
    for (RefusalCase& c : RefusalCases()) {
        SCOPED_TRACE(c.name);
        CScript script = Opening();
        script.steps.insert(script.steps.end(), c.script.steps.begin(), c.script.steps.end());
        CRun run(script);
        CTransportLimits limits = ShortLimits();
        // Short waits let the case with a silent server finish within a fraction of a second.
        limits.replyWait = 500ms;
        limits.dataEndWait = 200ms;
        run.rig.session.SetLimits(limits);
        CMailMessage m = Message(c.recipients);
        // With a copy size of 1, r0 and r1 travel as separate copies, so the refusal of r0 leaves
        // the second copy to go.
        if (std::string(c.name) == "every RCPT of a copy refused")
            run.rig.run.copySize = 1;
        EXPECT_EQ(run.Deliver(m), c.sent);
        EXPECT_EQ(run.result, 0);
        EXPECT_EQ(run.errorText, c.errorText);
        std::string log = run.log.Text();
        // The error text appears on its own log line, followed by the line with the fixed time.
        EXPECT_NE(log.find("\r\n" + c.errorText + "\r\n11/14/23 22:13:20, "), std::string::npos) << log;
        // Every refusal still closes the progress display once, unlike Cancel, where it stays at
        // 0.
        EXPECT_EQ(run.rig.progress.closed, 1);
    }
}

TEST(Connect, Failures)
{
    int freePort;
    {
        CScriptedServer gone(CScript{});
        freePort = gone.Port();
    }
    // Beneath "Server didn't respond", the server and what came instead of its greeting.
    struct {
        const char* name;
        CScript script;
        std::string errorText;
        bool silent;   // the wait for the greeting is meant to run out
        // The detail is empty when the greeting arrived and a later command failed.
        std::string detail;   // after "127.0.0.1:PORT: "
    } cases[] = {
        {"greeting refused", CScript().Send("554 no service\r\n"), "Server didn't respond", false, "554 no service"},
        {"no greeting", CScript().Hang(), "Server didn't respond", true, "no greeting within 2 seconds"},
        {"closed before the greeting", CScript().Close(), "Server didn't respond", false,
         "the connection closed before the greeting"},
        {"HELO refused", CScript().Send("220 hi\r\n").Reply("500 no").Reply("550 go away"), "550:SMTP server error",
         false, ""},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        CScriptedServer server(c.script);
        CSessionRig rig(server.Port());
        CTransportLimits limits = PatientLimits();
        if (c.silent)
            limits.replyWait = 2s;
        rig.session.SetLimits(limits);
        EXPECT_EQ(rig.Connect(), 0);
        EXPECT_EQ(rig.session.GetErrorText(), c.errorText);
        EXPECT_EQ(rig.session.Failure().detail,
                  c.detail.empty() ? "" : "127.0.0.1:" + std::to_string(server.Port()) + ": " + c.detail);
        EXPECT_EQ(rig.session.First().Connected(), 0);
        EXPECT_FALSE(rig.session.First().Channel().IsOpen());
    }
    CSessionRig refused(freePort);
    EXPECT_EQ(refused.Connect(), 0);
    EXPECT_EQ(refused.session.GetErrorText(), "Unable to connect to server");
}

// Cancel while a server that took the connection never greets: Connect gives up at once with the
// Cancel text and keeps no connection, however long the greeting may be waited for.
TEST(Connect, CancelEndsTheWaitForTheGreeting)
{
    CScriptedServer server(CScript().Hang());
    CSessionRig rig(server.Port());
    rig.session.SetLimits(PatientLimits());
    int asked = 0;
    // The cancel callback is asked repeatedly during Connect. It answers true only from its sixth
    // call on, and only while the session waits for the greeting. Connect then fails with the
    // Cancel text and the state becomes Failed.
    EXPECT_EQ(rig.session.Connect(1, [&] { return ++asked > 5 && rig.session.State() == SmtpState::Greeting; }), 0);
    EXPECT_EQ(rig.session.GetErrorText(), "Message transmission canceled");
    EXPECT_EQ(rig.session.State(), SmtpState::Failed);
    EXPECT_FALSE(rig.session.First().Channel().IsOpen());
}

// What a failed connection met, as the user reads it beneath "Unable to connect to server": the
// server as it would be typed (an IPv6 address in brackets) and the cause in plain words.
TEST(Connect, CauseNamesTheServerAndWhy)
{
    struct {
        const char* host;
        int error;
        int nameError;
        const char* cause;
    } cases[] = {
        {"127.0.0.1", ECONNREFUSED, 0, "127.0.0.1:2599: connection refused"},
        {"::1", ECONNREFUSED, 0, "[::1]:2599: connection refused"},
        {"mail.example.test", ETIMEDOUT, 0, "mail.example.test:2599: no answer within the time limit"},
        {"mail.example.test", ENETUNREACH, 0, "mail.example.test:2599: Network is unreachable"},
        {"nosuchhost.invalid", EHOSTUNREACH, EAI_NONAME, "nosuchhost.invalid: no such host"},
        {"mail.example.test", EHOSTUNREACH, EAI_AGAIN, "mail.example.test: Temporary failure in name resolution"},
    };
    // Name errors name the host without a port. Refused and timed-out connections get fixed
    // wording. Other codes, such as ENETUNREACH and EAI_AGAIN, use the system's message for the
    // code. An IPv6 host is bracketed before ":2599".
    for (const auto& c : cases)
        EXPECT_EQ(ConnectCause(c.host, 2599, c.error, c.nameError), c.cause) << c.host << " " << c.error;
}

TEST(Connect, QuitRefusedStillCloses)
{
    CScript script = Opening();
    // The server answers QUIT with 250 instead of 221.
    script.Reply("250 what");
    CScriptedServer server(script);
    CSessionRig rig(server.Port());
    ASSERT_EQ(rig.Connect(), 1);
    EXPECT_EQ(rig.Connect(), 1);   // already open: nothing sent
    // Quit reports the unexpected code, but the connection is dropped anyway. The second Quit then
    // has nothing to close and returns 1.
    EXPECT_EQ(rig.session.Quit(), 0);
    EXPECT_EQ(rig.session.GetErrorText(), "250:SMTP server didn't terminate session");
    EXPECT_EQ(rig.session.First().Connected(), 0);
    EXPECT_EQ(rig.session.Quit(), 1);
    // Only one QUIT was sent, and the second Connect sent nothing.
    EXPECT_EQ(server.Received(), kOpening + "QUIT\r\n");
}

// Cancel while the third RCPT of a copy of 25 is pending: that copy goes out with three.
TEST(Delivery, CancelFinishesTheCopyWithTheRecipientsTaken)
{
    CScript script = Opening();
    Copy(script, 3).Reply("221 bye");
    CRun run(script);
    // Cancel comes with the third progress report. A copy of 30 would normally take 25 recipients,
    // but only r0 to r2 were taken when Cancel came.
    run.rig.progress.cancelAfter = 3;
    CMailMessage m = Message(30);
    EXPECT_EQ(run.Deliver(m), kMail + Rcpt("r0@x.test") + Rcpt("r1@x.test") + Rcpt("r2@x.test") + "DATA\r\n" +
                                  kHeader + "Hello\r\n\r\n.\r\nQUIT\r\n");
    EXPECT_EQ(run.result, 0);
    EXPECT_EQ(run.rig.session.GetErrorText(), "Message transmission canceled");
    EXPECT_EQ(run.rig.progress.values.size(), 3u);   // none after the display went away
    EXPECT_EQ(run.rig.progress.closed, 0);
    std::string log = run.log.Text();
    EXPECT_NE(log.find("Hi\r\nMessage canceled at 11/14/23 22:13:20, "), std::string::npos) << log;
}

// Cancel while attachment data streams: the copy is abandoned before its end of data, so no
// recipient gets a cut attachment.
TEST(Delivery, CancelDuringAttachmentDropsTheUnfinishedCopy)
{
    CAttachments files;
    std::string big(3 * 1024 * 1024, 'x');
    WriteFile(files.a, big);
    CScript script = Opening();
    script.Reply("250 ok").Reply("250 ok").Reply("354 go").Data().Send("250 queued\r\n");
    CRun run(script);
    run.rig.platform.tempFolder = files.folder.Path();
    // One progress value for the recipient, then two for attachment chunks. The 3 MB file gives
    // far more chunks than that, so the cut falls mid-stream.
    run.rig.progress.cancelAfter = 3;   // one recipient, then two chunks
    CMailMessage m = Message(1);
    m.attachments = {files.a};
    std::string sent = run.Deliver(m);
    // Neither the end-of-data line nor QUIT was sent: the connection was dropped with the copy
    // unfinished.
    EXPECT_EQ(sent.find("\r\n.\r\n"), std::string::npos);
    EXPECT_EQ(sent.find("QUIT"), std::string::npos);
    EXPECT_EQ(run.result, 0);
    EXPECT_EQ(run.rig.session.GetErrorText(), "Message transmission canceled");
    EXPECT_EQ(run.rig.session.First().Connected(), 0);
    EXPECT_NE(run.log.Text().find("Message canceled at "), std::string::npos);
}

TEST(Delivery, PausesComeBetweenCopies)
{
    struct {
        int every, millis;
        std::vector<int> mailsBeforePause;
    } cases[] = {{2, 5, {2, 4}}, {3, 0, {}}, {0, 100, {}}};
    for (const auto& c : cases) {
        CScript script = Opening();
        for (int i = 0; i < 5; ++i)
            Copy(script, 1);
        script.Reply("221 bye");
        CRun run(script);
        run.rig.run.copySize = 1;
        run.rig.run.pauseEvery = c.every;
        run.rig.run.pauseMillis = c.millis;
        std::vector<int> seen;
        run.rig.run.pause = [&](int millis) {
            EXPECT_EQ(millis, c.millis);
            // Counting the MAIL lines the server has received so far shows how many copies went
            // before this pause.
            std::string so = run.server.ReceivedSoFar();
            int mails = 0;
            for (std::size_t at = so.find("MAIL"); at != std::string::npos; at = so.find("MAIL", at + 1))
                ++mails;
            seen.push_back(mails);
        };
        CMailMessage m = Message(5);
        run.Deliver(m);
        EXPECT_EQ(run.result, 1);
        EXPECT_EQ(seen, c.mailsBeforePause) << c.every << "/" << c.millis;
    }
}

// SendMessage builds the header block and ends the body with CRLF.
TEST(Delivery, SendMessagePreparesTheMessage)
{
    CScript script = Opening();
    Copy(script, 1).Reply("221 bye");
    CRun run(script);
    ASSERT_EQ(run.rig.Connect(), 1);
    CMailMessage m = Message(1);
    // With the header cleared, SendMessage builds it, including X-mailer and a To line from the
    // recipient. The body gains its missing CRLF in the message itself.
    m.headerText.clear();
    m.body = "no line end";
    EXPECT_EQ(run.rig.Send(m, nullptr), 1);
    run.rig.session.Quit();
    EXPECT_EQ(m.body, "no line end\r\n");
    EXPECT_NE(m.headerText.find("X-mailer: Quillet\r\n"), std::string::npos);
    EXPECT_NE(m.headerText.find("To: <r0@x.test>\r\n"), std::string::npos);
    std::string all = run.server.Received();
    // The server got the built header and the completed body, then the end-of-data line.
    EXPECT_NE(all.find("DATA\r\n" + m.headerText + "no line end\r\n\r\n.\r\n"), std::string::npos);
}

}  // namespace

namespace {

// The position runs from 0 to 200. A zero total gives 0, and a value past the total stops at 200.
// 2^63 - 1 over 2^64 - 1 is just under a half, so it gives 99: the result is rounded down.
TEST(ProgressPosition, ScalesToTwoHundredIn64Bits)
{
    struct {
        std::uint64_t value, total;
        int position;
    } cases[] = {
        {0, 0, 0},         {12345, 0, 0},   {0, 10240, 0},       {5120, 10240, 100}, {10240, 10240, 200},
        {20480, 10240, 200},   // never past the end
        {6000000000ull, 12000000000ull, 100},                    // totals above 4 GB
        {~0ull, ~0ull, 200},   {~0ull / 2, ~0ull, 99},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ProgressPosition(c.value, c.total), c.position) << c.value << "/" << c.total;
}

}  // namespace
