// Runs on the Simple MAPI path end to end: the delivery loop hands each copy to the provider,
// which hands it to a real sendmail interface (msmtp, configured from a file of this test only)
// that delivers to the test SMTP server (tests/servers/smtp_server.py); what arrives is read
// back with Python's email package.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <memory>

#include "mapi_test_support.h"
#include "platform/text_finder.h"
#include "recipients/recipients.h"
#include "localmail/mapi_delivery.h"
#include "localmail/mapi_mailer.h"
#include "support/transport_test_support.h"

namespace {

constexpr const char* kMsmtp = "/usr/bin/msmtp";

class MapiEndToEnd : public testing::Test {
protected:
    void SetUp() override
    {
        // In CI a real peer that cannot start is a failure: scripts/setup installs msmtp.
        ASSERT_EQ(access(kMsmtp, X_OK), 0) << kMsmtp << " is missing (Debian package msmtp)";
        ASSERT_EQ(scratch.Path().find_first_of(" \t"), std::string::npos);
        std::filesystem::create_directory(mail);
        server = std::make_unique<CChildServer>(
            "smtp_server.py", std::vector<std::string>{"--folder", mail, "--user", "ann", "--password", "s3cret"});
        ASSERT_NE(server->Port(), 0) << server->Failure();

        // Never the machine's own configuration: -C names this file, which msmtp wants private.
        const std::string config = scratch.Path() + "/msmtprc";
        WriteFile(config, "account quillet\nhost 127.0.0.1\nport " + std::to_string(server->Port()) +
                              "\nauth cram-md5\nuser ann\npassword s3cret\ntls off\nfrom ann@example.com\n"
                              "account default : quillet\n");
        ASSERT_EQ(chmod(config.c_str(), 0600), 0);
        command = std::make_unique<CMailCommandSetting>(std::string(kMsmtp) + " -C " + config);

        rig = std::make_unique<CSessionRig>(1);   // no SMTP connection may be made by the session
        auto mailer = std::make_unique<CMapiMailer>(MAPI_PROVIDER_DIR);
        ASSERT_EQ(mailer->IsLoaded(), 1);
        mailer->Logon("", "");
        carrier = std::make_unique<CMailSystemCarrier>(std::move(mailer), rig->ui, rig->platform,
                                                       rig->progress.Factory());
    }

    std::string Check(int n) { return received.Check(n); }
    std::string Envelope(int n) const { return received.Envelope(n); }
    std::string Part(const std::string& file) const { return received.Part(file); }

    CScratchFolder scratch;
    std::string mail = scratch.Path() + "/mail";
    CReceivedMail received{mail, scratch.Path()};
    std::unique_ptr<CChildServer> server;
    std::unique_ptr<CMailCommandSetting> command;
    std::unique_ptr<CSessionRig> rig;
    std::unique_ptr<CMailSystemCarrier> carrier;

    int Send(CMailMessage& message) { return carrier->SendMessage(message, nullptr, rig->Run()); }
};

// A personalized run with a Cc, one attachment for everybody and one per recipient, an 8-bit
// subject and a body with dot lines: every copy arrives whole, through the mail system.
TEST_F(MapiEndToEnd, PersonalizedRunWithAttachments)
{
    const std::string photo = PhotoBytes();
    WriteFile(scratch.Path() + "/photo.bin", photo);
    WriteFile(scratch.Path() + "/A1.txt", "Al's voucher\r\n.\r\n");
    WriteFile(scratch.Path() + "/B2.txt", "Bo's voucher\r\n");
    WriteFile(scratch.Path() + "/members.csv", "Delimiter=,\r\nEMAIL,NAME,CODE\r\nal@x.test,Al,A1\r\n"
                                               "bo@x.test,Bo\xeb,B2\r\n");
    CMailMessage m;
    m.from = "Ann <ann@example.com>";
    m.subject = "Caf\xe9 news";
    m.cc = "Carl <carl@x.test>";
    m.filePath = scratch.Path() + "/news.msg";
    m.body = "Dear NAME,\r\n.\r\n..two dots\r\n\xe9" + std::string(80, 'a') + "\r\nYour code: CODE";
    m.attachments = {scratch.Path() + "/photo.bin", scratch.Path() + "/CODE.txt"};
    ASSERT_EQ(ExpandRecipients(m, scratch.Path() + "/members.csv", 1, rig->ui), 1);

    EXPECT_EQ(Send(m), 1) << carrier->GetErrorText();
    EXPECT_EQ(carrier->Quit(), 1);
    EXPECT_EQ(rig->session.First().Connected(), 0);

    struct {
        const char* address;
        const char* name;
        const char* code;
        const char* voucher;
    } expected[] = {{"al@x.test", "Al", "A1", "Al's voucher\r\n.\r\n"}, {"bo@x.test", "Bo\xeb", "B2", "Bo's voucher\r\n"}};
    for (int n = 1; n <= 2; ++n) {
        const auto& e = expected[n - 1];
        SCOPED_TRACE(e.address);
        std::string envelope = Envelope(n);
        EXPECT_NE(envelope.find(std::string("\"to\": [\"") + e.address + "\", \"carl@x.test\"]"), std::string::npos)
            << envelope;
        EXPECT_NE(envelope.find("\"from\": \"ann@example.com\""), std::string::npos) << envelope;
        ASSERT_EQ(Check(n), "");
        EXPECT_EQ(Part("text"), "Dear " + std::string(e.name) + ",\r\n.\r\n..two dots\r\n\xe9" + std::string(80, 'a') +
                                    "\r\nYour code: " + e.code + "\r\n");
        ExpectPersonalizedCopy(received, e.address, e.code, e.voucher, photo);
        std::string headers = Part("headers");
        EXPECT_NE(headers.find("Cc: carl@x.test\n"), std::string::npos) << headers;
    }
    EXPECT_FALSE(std::filesystem::exists(mail + "/0003.eml"));
}

// A batch goes out as one message: the run's To value is the visible recipient, everybody else
// travels as blind copies that no header names.
TEST_F(MapiEndToEnd, BatchRunTravelsAsBlindCopies)
{
    CMailMessage m;
    m.from = "Ann <ann@example.com>";
    m.subject = "News";
    m.bcc = "b1@x.test";
    m.body = "Hello all\r\n.\r\n";
    ASSERT_EQ(ExpandRecipients(m, "a@x.test, b@x.test; c@x.test", 1, rig->ui), 1);
    EXPECT_EQ(Send(m), 1) << carrier->GetErrorText();

    std::string envelope = Envelope(1);
    EXPECT_NE(envelope.find("\"to\": [\"ann@example.com\", \"b1@x.test\", \"a@x.test\", \"b@x.test\", \"c@x.test\"]"),
              std::string::npos)
        << envelope;
    ASSERT_EQ(Check(1), "");
    EXPECT_EQ(Part("headers"), "To: News <ann@example.com>\nFrom: ann@example.com\nSubject: News\n");
    EXPECT_EQ(Part("text"), "Hello all\r\n.\r\n");
    EXPECT_EQ(Part("text.type"), "text/plain; charset=us-ascii");
    EXPECT_EQ(ReadFile(mail + "/0001.eml").find("b1@x.test"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(mail + "/0002.eml"));
}

// The mail system's refusal (here: the SMTP server refuses the login) ends the run with its text.
TEST_F(MapiEndToEnd, MailSystemRefusalEndsTheRun)
{
    const std::string config = scratch.Path() + "/msmtprc";
    std::string text = ReadFile(config);
    ReplaceAll(text, "password s3cret", "password wrong");
    WriteFile(config, text);
    CMailMessage m;
    m.from = "ann@example.com";
    m.body = "x";
    ASSERT_EQ(ExpandRecipients(m, "a@x.test", 1, rig->ui), 1);
    EXPECT_EQ(Send(m), 0);
    // The code, then what the mail command said on its standard error.
    const std::string& failure = carrier->GetErrorText();
    EXPECT_EQ(failure.rfind("The local mail system refused the message (error 2): msmtp: ", 0), 0u) << failure;
    EXPECT_NE(failure.find("authentication failed"), std::string::npos) << failure;
    EXPECT_FALSE(std::filesystem::exists(mail + "/0001.eml"));
}

}  // namespace
