// The provider library through the mailer, with a capture command in place of sendmail: the
// envelope it hands over, the MIME message (read back by Python's email package), and its
// refusals.
#include <gtest/gtest.h>

#include <filesystem>

#include "mapi_test_support.h"
#include "localmail/mapi_mailer.h"

namespace {

// Each test gets its own scratch folder and capture folder. The capture command stands in for
// sendmail and writes each handed-over message as n.eml and its arguments as n.args.
class MapiProvider : public testing::Test {
protected:
    void SetUp() override
    {
        // An empty scratch path would put the capture folder at the file system root.
        ASSERT_FALSE(scratch.Path().empty());
        std::filesystem::create_directory(capture);
        ASSERT_EQ(mailer.IsLoaded(), 1) << "the provider was not built beside the program";
    }

    std::string Args(int n) { return ReadFile(capture + "/" + std::to_string(n) + ".args"); }
    // Returns the path of the n-th captured message, not its contents, because CheckMessage takes
    // a path.
    std::string Message(int n) { return capture + "/" + std::to_string(n) + ".eml"; }
    // Reads one of the files CheckMessage writes into the check folder, such as "headers", "text"
    // or "attachment-1.name".
    std::string Part(const std::string& name) { return ReadFile(out + "/" + name); }

    CScratchFolder scratch;
    std::string capture = scratch.Path() + "/capture";
    std::string out = scratch.Path() + "/check";
    // Declared after scratch and capture, so the command line names an existing path. Declared
    // before mailer, so the environment variable is set before the mailer is constructed and is
    // only restored after the mailer is destroyed.
    CMailCommandSetting command{std::string(QUILLET_TEST_DATA) + "/mapi/capture_sendmail.sh " + capture};
    CMapiMailer mailer{MAPI_PROVIDER_DIR};
};

TEST_F(MapiProvider, HandsOverAProperMimeMessageAndItsEnvelope)
{
    std::string photo;
    // Gives 5000 bytes covering the whole byte range, for example 131 for i = 1 and 262 & 0xFF = 6
    // for i = 2, so any text conversion of the attachment would show.
    for (int i = 0; i < 5000; ++i)
        photo += static_cast<char>((i * 131 + i / 256) & 0xFF);
    WriteFile(scratch.Path() + "/photo.bin", photo);
    WriteFile(scratch.Path() + "/notes.txt", "line one\r\n.\r\n");
    // Eight-bit bytes plus 90 letters make a subject that must be encoded and is longer than one
    // header line.
    const std::string subject = "R\xe9sum\xe9 " + std::string(90, 'x');

    ASSERT_EQ(mailer.Logon("", ""), 1);
    CMapiMessage message;
    message.toList = {"Ann Example <ann@x.test>"};
    message.ccList = {"carl@x.test", "Dr. Dee <dee@x.test>"};
    message.bccList = {"bob@x.test", "ANN@x.test"};
    message.subject = subject;
    message.noteText = "Hello\r\n\xe9t\xe9\r\n.\r\nbye\r\n";
    message.filePaths = {scratch.Path() + "/photo.bin", scratch.Path() + "/notes.txt"};
    ASSERT_EQ(mailer.SendMail(message, 0, 0), 1) << mailer.lastError;
    EXPECT_EQ(mailer.lastError, 0u);

    // To, Cc, Bcc order; each address once.
    EXPECT_EQ(Args(1), "-i\n--\nann@x.test\ncarl@x.test\ndee@x.test\nbob@x.test\n");
    const std::string raw = ReadFile(Message(1));
    // The sendmail interface takes LF line ends, so the CRLF pairs of body and headers must all
    // have been turned into LF.
    EXPECT_EQ(raw.find('\r'), std::string::npos) << "the sendmail interface takes LF line ends";
    EXPECT_EQ(raw.find("bob@x.test"), std::string::npos) << "a blind copy must not show";
    EXPECT_EQ(raw.find("\nBcc"), std::string::npos);

    ASSERT_EQ(CheckMessage(Message(1), out), "");
    // The quotes around "Dr. Dee" come from the dot in the name. The subject reads back in the
    // form check_message writes, with the 90 letters unbroken despite folding.
    EXPECT_EQ(Part("headers"), "To: Ann Example <ann@x.test>\n"
                               "Subject: R\xc3\xa9sum\xc3\xa9 " + std::string(90, 'x') + "\n"
                               "Cc: carl@x.test, \"Dr. Dee\" <dee@x.test>\n");
    // The body's CRLF pairs read back as LF, and its dot line stays a single dot.
    EXPECT_EQ(Part("text"), "Hello\n\xe9t\xe9\n.\nbye\n");
    // Body bytes above 127 that are not UTF-8 are labelled iso-8859-1.
    EXPECT_EQ(Part("text.type"), "text/plain; charset=iso-8859-1");
    EXPECT_EQ(Part("attachment-1"), photo);
    EXPECT_EQ(Part("attachment-1.name"), "photo.bin");
    // Attachments are carried as they are: CRLF and the dot line survive, unlike in the body.
    EXPECT_EQ(Part("attachment-2"), "line one\r\n.\r\n");
    EXPECT_EQ(Part("attachment-2.name"), "notes.txt");
}

TEST_F(MapiProvider, PlainTextAloneAndAttachmentsUnderTheirShownNames)
{
    WriteFile(scratch.Path() + "/r.bin", "report bytes");
    CMapiMessage message;
    message.toList = {"ann@x.test"};
    message.subject = "Plain";
    message.noteText = "just ascii";
    ASSERT_EQ(mailer.SendMail(message, 0, 0), 1) << mailer.lastError;   // not logged on: logs on for the call
    ASSERT_EQ(CheckMessage(Message(1), out), "");
    EXPECT_EQ(Part("text"), "just ascii");
    EXPECT_EQ(Part("text.type"), "text/plain; charset=us-ascii");
    // With no files the message has only a text part.
    EXPECT_FALSE(std::filesystem::exists(out + "/attachment-1"));

    message.filePaths = {scratch.Path() + "/r.bin"};
    // A file title replaces the file's own name as the attachment name; the path is still where
    // the bytes come from.
    message.fileTitles = {"Report 2024.pdf"};
    ASSERT_EQ(mailer.SendMail(message, 0, 0), 1) << mailer.lastError;
    ASSERT_EQ(CheckMessage(Message(2), out), "");
    EXPECT_EQ(Part("attachment-1"), "report bytes");
    EXPECT_EQ(Part("attachment-1.name"), "Report 2024.pdf");
}

// The local mail system's message follows the same charset rule as a copy over SMTP: UTF-8
// text is labelled UTF-8, and names and subject read back as written; so does a subject the
// header block has already folded into several words.
TEST_F(MapiProvider, Utf8TextNamesAndFileNames)
{
    WriteFile(scratch.Path() + "/r.bin", "report bytes");
    CMapiMessage message;
    message.toList = {"\xc5\x81ukasz Zo\xc3\xab <l@x.test>"};
    message.ccList = {"Ren\xe9 <r@x.test>"};
    // The subject arrives already made of encoded words and folded over two lines. The check
    // expects it decoded and joined into one line.
    message.subject = "=?ISO-8859-1?Q?Gr=FC=DFe" + std::string(60, 'x') + "?=\r\n =?ISO-8859-1?Q?_=E9t=E9?=";
    message.noteText = "\xd0\x94\xd0\xb0\xd1\x80\xd1\x8c\xd1\x8f \xe2\x82\xac\r\n";
    message.filePaths = {scratch.Path() + "/r.bin"};
    message.fileTitles = {"B\xc3\xa9richt \xf0\x9f\x98\x80.pdf"};
    ASSERT_EQ(mailer.SendMail(message, 0, 0), 1) << mailer.lastError;
    ASSERT_EQ(CheckMessage(Message(1), out), "");
    // The empty defects file means check_message found nothing malformed in any header.
    EXPECT_EQ(Part("header-defects"), "");
    EXPECT_EQ(Part("names"), "To: \xc5\x81ukasz Zo\xc3\xab <l@x.test>\nCc: Ren\xc3\xa9 <r@x.test>\n");
    EXPECT_NE(Part("headers").find("Subject: Gr\xc3\xbc\xc3\x9f" "e" + std::string(60, 'x') + " \xc3\xa9t\xc3\xa9\n"),
              std::string::npos)
        << Part("headers");
    EXPECT_EQ(Part("text"), "\xd0\x94\xd0\xb0\xd1\x80\xd1\x8c\xd1\x8f \xe2\x82\xac\n");
    EXPECT_EQ(Part("text.type"), "text/plain; charset=utf-8");
    EXPECT_EQ(Part("attachment-1.name"), "B\xc3\xa9richt \xf0\x9f\x98\x80.pdf");
}

TEST_F(MapiProvider, LineBreaksInTheSubjectCannotAddHeaderLines)
{
    CMapiMessage message;
    message.toList = {"ann@x.test"};
    // CRLF and a lone LF both become spaces: "Hi\r\nBcc" gives "Hi  Bcc" with two spaces, and
    // "\nX-Evil" gives " X-Evil". No new header line can start.
    message.subject = "Hi\r\nBcc: evil@x.test\nX-Evil: 1";
    ASSERT_EQ(mailer.SendMail(message, 0, 0), 1);
    // The Bcc text inside the subject never becomes a recipient.
    EXPECT_EQ(Args(1), "-i\n--\nann@x.test\n");
    ASSERT_EQ(CheckMessage(Message(1), out), "");
    EXPECT_EQ(Part("headers"), "To: ann@x.test\nSubject: Hi  Bcc: evil@x.test X-Evil: 1\n");
    EXPECT_EQ(ReadFile(Message(1)).find("\nX-Evil"), std::string::npos);
}

// dialog is passed as SendMail's third argument; expected is the lastError code the case must
// leave.
struct RefusalCase {
    const char* name;
    std::vector<std::string> to;
    std::vector<std::string> files;
    int dialog;
    MapiUlong expected;
};

TEST_F(MapiProvider, RefusalsCarryTheirCodes)
{
    const RefusalCase cases[] = {
        {"a name without an address", {"Ann"}, {}, 0, kMapiUnknownRecipient},
        {"a line break in a name", {"Eve\r\nBcc: x@y.test <eve@x.test>"}, {}, 0, kMapiUnknownRecipient},
        {"no recipient", {}, {}, 0, kMapiInvalidRecips},
        {"a missing attachment", {"ann@x.test"}, {"/nonexistent/quillet.bin"}, 0, kMapiAttachmentNotFound},
        {"a folder as attachment", {"ann@x.test"}, {"/"}, 0, kMapiAttachmentNotFound},
        {"the provider has no dialog", {"ann@x.test"}, {}, 1, kMapiNotSupported},
    };
    // One mailer serves every case in turn, so each refusal must leave it able to refuse the next
    // one with its own code.
    for (const RefusalCase& c : cases) {
        SCOPED_TRACE(c.name);
        CMapiMessage message;
        message.toList = c.to;
        message.filePaths = c.files;
        EXPECT_EQ(mailer.SendMail(message, 0, c.dialog), 0);
        EXPECT_EQ(mailer.lastError, c.expected);
    }
    // Every case is refused before anything is handed to the mail command.
    EXPECT_EQ(CountFiles(capture, ".eml"), 0);
}

TEST_F(MapiProvider, MailSystemRefusalAndUnknownSession)
{
    // The status file makes the capture command exit with status 75.
    WriteFile(capture + "/status", "75");
    CMapiMessage message;
    message.toList = {"ann@x.test"};
    EXPECT_EQ(mailer.SendMail(message, 0, 0), 0);
    EXPECT_EQ(mailer.lastError, kMapiFailure);
    // The message was handed over, so the refusal came from the command's exit status.
    EXPECT_EQ(CountFiles(capture, ".eml"), 1);   // it was handed over, and refused
    // Nothing on its standard error: how it ended is all there is to say.
    EXPECT_EQ(mailer.LastDiagnostic(), std::string(QUILLET_TEST_DATA) + "/mapi/capture_sendmail.sh exited with status 75");
    // What it wrote, in one line.
    WriteFile(capture + "/stderr", "sendmail: queue\tfull\r\n\n   try again later  \n");
    // The stderr output is joined into one line: the tab becomes a space, empty lines are dropped,
    // the rest are trimmed and joined with "; ".
    EXPECT_EQ(mailer.SendMail(message, 0, 0), 0);
    EXPECT_EQ(mailer.LastDiagnostic(), "sendmail: queue full; try again later");
    // Accepted: no reason is left over from the refusal.
    std::filesystem::remove(capture + "/status");
    EXPECT_EQ(mailer.SendMail(message, 0, 0), 1);
    EXPECT_EQ(mailer.LastDiagnostic(), "");

    // An unknown session handle set directly on the mailer must be refused with
    // kMapiInvalidSession.
    mailer.session = 424242;   // never given out
    EXPECT_EQ(mailer.SendMail(message, 0, 0), 0);
    EXPECT_EQ(mailer.lastError, kMapiInvalidSession);
    // Logoff still returns 1 here while lastError reports the invalid session.
    EXPECT_EQ(mailer.Logoff(), 1);
    EXPECT_EQ(mailer.lastError, kMapiInvalidSession);
}

TEST_F(MapiProvider, NoSendmailCommandMeansNoLogon)
{
    // This setting replaces the fixture's command for this test only, and its destructor puts the
    // fixture's value back.
    CMailCommandSetting missing("/nonexistent/sendmail");
    EXPECT_EQ(mailer.Logon("", ""), 0);
    EXPECT_EQ(mailer.lastError, kMapiLogonFailure);
    CMapiMessage message;
    message.toList = {"ann@x.test"};
    // With no session, SendMail's own logon fails the same way, so the error is a logon failure
    // rather than a send error.
    EXPECT_EQ(mailer.SendMail(message, 0, 0), 0);
    EXPECT_EQ(mailer.lastError, kMapiLogonFailure);
}

TEST_F(MapiProvider, ResolvedNamesNameTheirAddresses)
{
    ASSERT_EQ(mailer.Logon("", ""), 1);
    MapiRecipDesc* resolved = nullptr;
    // Surrounding spaces are trimmed from the name, and the address comes back with an "SMTP:"
    // prefix.
    ASSERT_EQ(mailer.ResolveName("  Ann Example <ann@x.test> ", &resolved), 1);
    ASSERT_NE(resolved, nullptr);
    EXPECT_EQ(std::string(resolved->lpszName), "Ann Example <ann@x.test>");
    EXPECT_EQ(std::string(resolved->lpszAddress), "SMTP:ann@x.test");
    EXPECT_EQ(resolved->ulRecipClass, kMapiTo);
    // The resolved record is a provider buffer and goes back through the provider's free entry.
    mailer.freeBufferEntry(resolved);

    // A bare name with no address cannot be resolved.
    EXPECT_EQ(mailer.ResolveName("Ann", &resolved), 0);
    EXPECT_EQ(mailer.lastError, kMapiUnknownRecipient);

    CMapiMessage message;
    message.toList = {"Ann Example <ann@x.test>"};
    message.ccList = {"nobody"};   // stays as it is, and is refused by the submission
    EXPECT_EQ(mailer.SendMail(message, 1, 0), 0);
    EXPECT_EQ(mailer.lastError, kMapiUnknownRecipient);
    message.ccList.clear();
    ASSERT_EQ(mailer.SendMail(message, 1, 0), 1);
    // Sending does not rewrite the caller's list.
    EXPECT_EQ(message.toList, std::vector<std::string>{"Ann Example <ann@x.test>"});
    EXPECT_EQ(Args(1), "-i\n--\nann@x.test\n");
}

}  // namespace
