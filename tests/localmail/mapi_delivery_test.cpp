// The delivery loop on the Simple MAPI path, against the recording provider: what each copy
// submits, the log, refusals, Cancel, and the end of the run.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "support/child_server.h"
#include "mapi_recorder_fixture.h"
#include "recipients/recipients.h"
#include "localmail/mapi_delivery.h"
#include "localmail/mapi_mailer.h"
#include "platform/text.h"
#include "support/transport_test_support.h"

namespace {

using Names = std::vector<std::string>;

// The names of one submission's records of one class, in order.
Names Of(const CRecordedCall& call, MapiUlong recipientClass)
{
    // Keeps the recorded order and any duplicates, so a copy whose Bcc holds the same address
    // twice yields it twice here.
    Names names;
    for (const CRecordedRecipient& r : call.recipients)
        if (r.recipientClass == recipientClass)
            names.push_back(r.name);
    return names;
}

// Flushes and rewinds the same stream the carrier wrote to, so the read starts at the first logged
// byte. It then reads 4096-byte chunks until fread returns 0, which leaves the stream at its end.
std::string ReadAll(std::FILE* file)
{
    std::fflush(file);
    std::rewind(file);
    std::string text;
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0)
        text.append(buffer, n);
    return text;
}

// Each test gets a carrier that owns a Simple MAPI mailer already loaded from the recording
// provider and logged on. The carrier is tied to the rig's UI, platform and progress factory, and
// has a fresh temporary log file.
class MapiDelivery : public MapiRecorderTest {
protected:
    void SetUp() override
    {
        MapiRecorderTest::SetUp();
        // Port 1: nothing may be connected on this path.
        rig = std::make_unique<CSessionRig>(1);
        auto mailer = std::make_unique<CMapiMailer>(MAPI_RECORDING_DIR);
        // Both asserts stop SetUp early, so a provider that fails to load or log on leaves carrier
        // and log unset.
        ASSERT_EQ(mailer->IsLoaded(), 1);
        ASSERT_EQ(mailer->Logon("", ""), 1);
        carrier = std::make_unique<CMailSystemCarrier>(std::move(mailer), rig->ui, rig->platform,
                                                       rig->progress.Factory());
        // Logon above recorded a MAPILogon call; clearing it means tests see only what their own
        // Send or Quit produced.
        recorder->calls.clear();
        // An anonymous temporary file, read back through ReadAll and closed in TearDown.
        log = std::tmpfile();
        ASSERT_NE(log, nullptr);
    }
    // The carrier is reset before the rig whose UI, platform and progress it was built from. Its
    // destructor's logoff also lands while the recorder fixture is still set up.
    void TearDown() override
    {
        if (log)
            std::fclose(log);
        carrier.reset();
        rig.reset();
        MapiRecorderTest::TearDown();
    }

    // Only submissions; logon, logoff and name-resolution records are left out.
    std::vector<const CRecordedCall*> Sends() const { return recorder->Calls("MAPISendMail"); }

    // The run settings always come from the rig, so tests change copySize through rig->run before
    // sending.
    int Send(CMailMessage& message, std::FILE* logFile) { return carrier->SendMessage(message, logFile, rig->Run()); }

    std::unique_ptr<CSessionRig> rig;   // its settings, display and clock; the session stays unconnected
    std::unique_ptr<CMailSystemCarrier> carrier;
    std::FILE* log = nullptr;
};

// Three listed addresses plus the message's Cc and Bcc give five recipients; at two per copy that
// makes three submissions.
TEST_F(MapiDelivery, BatchesGoIntoBccAfterTheDefinitionsBccWithCcAndToOnEveryCopy)
{
    CMailMessage m;
    m.from = "Ann <ann@example.com>";
    m.subject = "News ";
    m.cc = "Carl <carl@x.test>";
    m.bcc = "b1@x.test";
    m.body = ".lead dot\r\n\xe9t\xe9\r\n.\r\nno line end";
    ASSERT_EQ(ExpandRecipients(m, "a@x.test, b@x.test; c@x.test", 1, rig->ui), 1);
    ASSERT_EQ(m.recipientAddresses.size(), 5u);   // Cc and Bcc joined the run's list
    rig->run.copySize = 2;

    // The rig was built on port 1, so a successful send here shows the run never needed a network
    // session.
    ASSERT_EQ(Send(m, log), 1) << carrier->GetErrorText();
    EXPECT_EQ(rig->session.First().Connected(), 0);
    // The run's copy size is read back unchanged after sending.
    EXPECT_EQ(rig->Run().copySize, 2);

    auto sends = Sends();
    ASSERT_EQ(sends.size(), 3u);
    const Names bcc[] = {{"b1@x.test", "a@x.test", "b@x.test"},
                         {"b1@x.test", "c@x.test", "carl@x.test"},
                         {"b1@x.test", "b1@x.test"}};
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        const CRecordedCall& call = *sends[i];
        // The To value is built from the subject as display name around the sender's mailbox, and
        // is the same on every copy.
        EXPECT_EQ(Of(call, kMapiTo), Names{"News <ann@example.com>"});
        EXPECT_EQ(Of(call, kMapiCc), Names{"carl@x.test"});
        EXPECT_EQ(Of(call, kMapiBcc), bcc[i]);
        // The trailing blank of "News " is dropped.
        EXPECT_EQ(call.subject, "News");
        // Neither stuffed nor encoded: the mail system does both.
        EXPECT_EQ(call.noteText, ".lead dot\r\n\xe9t\xe9\r\n.\r\nno line end\r\n");
        EXPECT_EQ(call.fileCount, 0u);
        // Flags 0: the mailer is logged on and shows no dialog.
        EXPECT_EQ(call.flags, 0u);
        EXPECT_EQ(call.session, carrier->Mailer()->session);
    }

    std::string rcpt = "RCPT TO: <a@x.test>\r\nRCPT TO: <b@x.test>\r\n";
    // The log for the first copy: a blank line, the start line with the rig clock's time, one RCPT
    // line per recipient of that copy only, then the subject.
    std::string copy1 = "\r\nMessage started: 11/14/23 22:13:20\r\n" + rcpt + "News\r\n";
    std::string text = ReadAll(log);
    EXPECT_EQ(text.substr(0, copy1.size()), copy1);
    std::size_t bytes = 0;
    for (const std::string& a : m.recipientAddresses)
        bytes += ("RCPT TO: <" + a + ">\r\n").size();
    std::string end = "Message successfully sent at 11/14/23 22:13:20, " + std::to_string(bytes) + " total bytes sent.\r\n";
    ASSERT_GE(text.size(), end.size());
    EXPECT_EQ(text.substr(text.size() - end.size()), end);
    // The progress display is closed once at the end of a finished run.
    EXPECT_EQ(rig->progress.closed, 1);
    // The last progress value is 10240 per recipient over the five recipients.
    EXPECT_EQ(rig->progress.values.back(), 5u * 10240);
}

// Commas and semicolons in a subject-made To stay inside one name; a stored To is split into one
// record per mailbox.
TEST_F(MapiDelivery, ToValueMadeFromTheSubjectStaysOneMailboxAndAStoredToIsSplit)
{
    CMailMessage m;
    m.from = "ann@example.com";
    m.subject = "Hello, friends; all";
    m.body = "x";
    ASSERT_EQ(ExpandRecipients(m, "a@x.test, b@x.test", 1, rig->ui), 1);
    ASSERT_EQ(Send(m, nullptr), 1) << carrier->GetErrorText();
    EXPECT_EQ(Of(*Sends().at(0), kMapiTo), Names{"Hello, friends; all <ann@example.com>"});

    // Only the second submission is inspected, so the first one's records are dropped.
    recorder->calls.clear();
    m.to = "Sales <s@x.test>; Desk <d@x.test>";
    ASSERT_EQ(Send(m, nullptr), 1) << carrier->GetErrorText();
    EXPECT_EQ(Of(*Sends().at(0), kMapiTo), (Names{"Sales <s@x.test>", "Desk <d@x.test>"}));
}

// The table file's first line sets the delimiter, and its header names the columns. The NAME and
// CODE columns are filled into the body and the attachment paths, one copy per row.
TEST_F(MapiDelivery, PersonalizedCopiesGoToOneRecipientWithFilledTextAndAttachments)
{
    CScratchFolder scratch;
    std::string table = scratch.Path() + "/members.csv";
    std::ofstream(table, std::ios::binary) << "Delimiter=,\r\nEMAIL,NAME,CODE\r\nal@x.test,Al,A1\r\nbo@x.test,Bo,B2\r\n";
    CMailMessage m;
    m.from = "ann@example.com";
    m.subject = "Hi";
    m.cc = "carl@x.test";
    m.bcc = "dee@x.test";
    m.body = "Dear NAME\r\n";
    m.attachments = {"/files/CODE.txt", "/files/common.bin"};
    // The table path stands where the address list stood in the other tests.
    ASSERT_EQ(ExpandRecipients(m, table, 1, rig->ui), 1);

    ASSERT_EQ(Send(m, log), 1) << carrier->GetErrorText();
    EXPECT_EQ(rig->Run().copySize, 25);
    auto sends = Sends();
    ASSERT_EQ(sends.size(), 2u);
    const char* names[] = {"Al", "Bo"};
    const char* codes[] = {"A1", "B2"};
    const char* addresses[] = {"al@x.test", "bo@x.test"};
    for (std::size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        const CRecordedCall& call = *sends[i];
        EXPECT_EQ(Of(call, kMapiTo), Names{addresses[i]});
        EXPECT_EQ(Of(call, kMapiCc), Names{"carl@x.test"});
        EXPECT_EQ(Of(call, kMapiBcc), Names{"dee@x.test"});
        EXPECT_EQ(call.noteText, std::string("Dear ") + names[i] + "\r\n");
        ASSERT_EQ(call.files.size(), 2u);
        EXPECT_EQ(call.files[0].pathName, std::string("/files/") + codes[i] + ".txt");
        // With no titles given, the file name sent is the full path.
        EXPECT_EQ(call.files[0].fileName, call.files[0].pathName);
        EXPECT_EQ(call.files[1].pathName, "/files/common.bin");
    }
}

TEST_F(MapiDelivery, CopySizeOneMakesEachRecipientTheToListAndKeepsTheSetUpBcc)
{
    CMailMessage m;
    m.from = "ann@example.com";
    m.to = "Friends <list@x.test>";
    m.bcc = "z@x.test";
    m.body = "x";
    ASSERT_EQ(ExpandRecipients(m, "a@x.test;b@x.test", 1, rig->ui), 1);
    rig->run.copySize = 1;
    ASSERT_EQ(Send(m, nullptr), 1) << carrier->GetErrorText();
    auto sends = Sends();
    ASSERT_EQ(sends.size(), 3u);
    const char* to[] = {"a@x.test", "b@x.test", "z@x.test"};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(Of(*sends[i], kMapiTo), Names{to[i]});
        EXPECT_EQ(Of(*sends[i], kMapiBcc), Names{"z@x.test"});
        EXPECT_TRUE(Of(*sends[i], kMapiCc).empty());
    }
}

// A refused copy stops the run, so later recipients are never submitted.
TEST_F(MapiDelivery, RefusedSubmissionEndsTheRunWithItsText)
{
    CMailMessage m;
    m.from = "ann@example.com";
    m.body = "x";
    ASSERT_EQ(ExpandRecipients(m, "a@x.test;b@x.test;c@x.test", 1, rig->ui), 1);
    rig->run.copySize = 1;
    // The recorder takes one result per submission: copy 1 succeeds, copy 2 is refused, and copy 3
    // is never tried.
    recorder->sendResults = {kMapiSuccess, kMapiUnknownRecipient};

    EXPECT_EQ(Send(m, log), 0);
    // This provider cannot say why: the code alone.
    EXPECT_EQ(carrier->GetErrorText(), "The local mail system refused the message (error 14)");
    EXPECT_EQ(rig->Run().copySize, 1);
    EXPECT_EQ(Sends().size(), 2u);
    EXPECT_EQ(rig->progress.closed, 1);
    // The count of 42 is two 21-byte RCPT lines, for a and for the refused b. This means the total
    // includes the copy that was refused.
    std::string end = "The local mail system refused the message (error 14)\r\n11/14/23 22:13:20, 42 total bytes sent.\r\n";
    std::string text = ReadAll(log);
    ASSERT_GE(text.size(), end.size());
    EXPECT_EQ(text.substr(text.size() - end.size()), end);
}

// A provider that takes plain note texts only would send a Markdown or HTML body as its source:
// the run refuses before anything reaches it.
TEST_F(MapiDelivery, FormattedBodyNeedsAProviderThatTakesComposedBodies)
{
    // Calls are cleared on each pass, so the empty-Sends check covers only that format's run.
    for (const char* format : {"text/markdown", "text/html"}) {
        SCOPED_TRACE(format);
        recorder->calls.clear();
        CMailMessage m;
        m.from = "ann@example.com";
        m.customHeaders = std::string("Content-Type: ") + format + "\r\n";
        m.body = "# News\r\n";
        ASSERT_EQ(ExpandRecipients(m, "a@x.test", 1, rig->ui), 1);
        EXPECT_EQ(Send(m, nullptr), 0);
        // The run refuses with that text before any submission is made.
        EXPECT_EQ(carrier->GetErrorText(), LoadText(kTextFormatNoMailSystem));
        EXPECT_TRUE(Sends().empty());
    }
}

// A failure left by a previous Send must be cleared at the start of the next one, or a good run
// would still report it.
TEST_F(MapiDelivery, AnEarlierRunsFailureTextDoesNotFailThisRun)
{
    recorder->sendResults = {kMapiUnknownRecipient};
    CMailMessage failing;
    failing.from = "ann@example.com";
    failing.body = "x";
    ASSERT_EQ(ExpandRecipients(failing, "a@x.test", 1, rig->ui), 1);
    ASSERT_EQ(Send(failing, nullptr), 0);
    ASSERT_NE(carrier->GetErrorText(), "");
    // With the queue emptied, the recorder answers success again.
    recorder->sendResults.clear();
    recorder->calls.clear();
    CMailMessage m;
    m.from = "ann@example.com";
    m.body = "x";
    ASSERT_EQ(ExpandRecipients(m, "a@x.test", 1, rig->ui), 1);
    EXPECT_EQ(Send(m, nullptr), 1);
    EXPECT_EQ(carrier->GetErrorText(), "");
    EXPECT_EQ(Sends().size(), 1u);
}

// A progress display that cancels after two recipients still gets the copy holding those two sent,
// and nothing after it.
TEST_F(MapiDelivery, CancelSendsTheCopyWithTheRecipientsTakenAndStops)
{
    CMailMessage m;
    m.from = "ann@example.com";
    m.body = "x";
    ASSERT_EQ(ExpandRecipients(m, "a@x.test;b@x.test;c@x.test;d@x.test", 1, rig->ui), 1);
    rig->progress.cancelAfter = 2;
    EXPECT_EQ(Send(m, log), 0);
    EXPECT_EQ(carrier->GetErrorText(), "Message transmission canceled");
    auto sends = Sends();
    ASSERT_EQ(sends.size(), 1u);
    EXPECT_EQ(Of(*sends[0], kMapiBcc), (Names{"a@x.test", "b@x.test"}));
    // Unlike a finished or refused run, a cancelled run leaves the progress display open.
    EXPECT_EQ(rig->progress.closed, 0);
    EXPECT_NE(ReadAll(log).find("Message canceled at 11/14/23 22:13:20"), std::string::npos);
}

// Quit logs off the mailer's own session once and drops the mailer. A second Quit still reports
// success without calling the provider.
TEST_F(MapiDelivery, QuitLogsOffAndDestroysTheMailer)
{
    const MapiHandle session = carrier->Mailer()->session;
    EXPECT_EQ(carrier->Quit(), 1);
    EXPECT_EQ(carrier->Mailer(), nullptr);
    auto logoffs = recorder->Calls("MAPILogoff");
    ASSERT_EQ(logoffs.size(), 1u);
    EXPECT_EQ(logoffs[0]->session, session);
    EXPECT_EQ(carrier->Quit(), 1);   // closed: nothing more to end
    EXPECT_EQ(recorder->Calls("MAPILogoff").size(), 1u);
}

// Destroying the carrier without Quit still logs off the session it held.
TEST_F(MapiDelivery, TheSessionsDestructorLogsOffAMailerLeftInIt)
{
    const MapiHandle session = carrier->Mailer()->session;
    carrier.reset();
    auto logoffs = recorder->Calls("MAPILogoff");
    ASSERT_EQ(logoffs.size(), 1u);
    EXPECT_EQ(logoffs[0]->session, session);
}

}  // namespace
