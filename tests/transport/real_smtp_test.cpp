// Whole runs against a real SMTP server (tests/servers/smtp_server.py, aiosmtpd with AUTH LOGIN
// and CRAM-MD5), each received message read back by Python's email package.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "child_server.h"
#include "recipients/recipients.h"
#include "support/received_mail.h"
#include "support/test_files.h"
#include "transport_test_support.h"

namespace {

class RealSmtp : public testing::Test {
protected:
    void Start(std::vector<std::string> extra = {})
    {
        ASSERT_FALSE(scratch.Path().empty());
        std::filesystem::create_directory(mail);
        std::vector<std::string> args{"--folder", mail, "--user", "ann", "--password", "s3cret"};
        args.insert(args.end(), extra.begin(), extra.end());
        server = std::make_unique<CChildServer>("smtp_server.py", args);
        ASSERT_NE(server->Port(), 0) << server->Failure();
        rig = std::make_unique<CSessionRig>(server->Port());
        rig->platform.tempFolder = scratch.Path();
        rig->session.userName = "ann";
        rig->session.password = "s3cret";
    }

    std::string Check(int n) { return received.Check(n); }
    std::string Envelope(int n) const { return received.Envelope(n); }
    std::string Part(const std::string& file) const { return received.Part(file); }

    CScratchFolder scratch;
    std::string mail = scratch.Path() + "/mail";
    CReceivedMail received{mail, scratch.Path()};
    std::unique_ptr<CChildServer> server;
    std::unique_ptr<CSessionRig> rig;
};

// A personalized run with a Cc, one attachment for everybody and one chosen per recipient, an
// 8-bit subject and body with dot lines and soft breaks: what arrives decodes to what was meant.
TEST_F(RealSmtp, AuthenticatedPersonalizedRunWithAttachments)
{
    Start();
    const std::string photo = PhotoBytes();
    WriteFile(scratch.Path() + "/photo.bin", photo);
    WriteFile(scratch.Path() + "/A1.txt", "Al's voucher\r\n.\r\n");
    WriteFile(scratch.Path() + "/B2.txt", "Bo's voucher\r\n");
    WriteFile(scratch.Path() + "/none.txt", "no voucher\r\n");
    WriteFile(scratch.Path() + "/members.csv", "Delimiter=,\r\nEMAIL,NAME,CODE=none\r\nal@x.test,Al,A1\r\n"
                                               "bo@x.test,Bo\xeb,B2\r\ncy@x.test,Cy,\r\n");

    CMailMessage m;
    m.from = "Ann <ann@example.com>";
    m.subject = "Caf\xe9 news";
    m.cc = "Carl <carl@x.test>";
    m.filePath = scratch.Path() + "/news.msg";
    m.body = "Dear NAME,\r\n.\r\n..two dots\r\n" + std::string("\xe9") + std::string(70, 'a') +
             ".after a soft break\r\nYour code: CODE\r\nno line end";
    m.attachments = {scratch.Path() + "/photo.bin", scratch.Path() + "/CODE.txt"};
    ASSERT_EQ(ExpandRecipients(m, scratch.Path() + "/members.csv", 1, rig->ui), 1);
    ASSERT_EQ(m.recipientAddresses.size(), 3u);

    ASSERT_EQ(rig->session.Connect(), 1) << rig->session.errorText;
    EXPECT_EQ(rig->session.SendMessage(m, nullptr), 1) << rig->session.errorText;
    EXPECT_EQ(rig->session.Quit(), 1) << rig->session.errorText;

    struct {
        const char* address;
        const char* name;
        const char* code;
        const char* voucher;
    } expected[] = {{"al@x.test", "Al", "A1", "Al's voucher\r\n.\r\n"},
                    {"bo@x.test", "Bo\xeb", "B2", "Bo's voucher\r\n"},
                    {"cy@x.test", "Cy", "none", "no voucher\r\n"}};
    for (int n = 1; n <= 3; ++n) {
        const auto& e = expected[n - 1];
        SCOPED_TRACE(e.address);
        std::string envelope = Envelope(n);
        EXPECT_NE(envelope.find(std::string("\"to\": [\"") + e.address + "\", \"carl@x.test\"]"), std::string::npos)
            << envelope;
        EXPECT_NE(envelope.find("\"auth\": \"CRAM-MD5:ann\""), std::string::npos) << envelope;
        ASSERT_EQ(Check(n), "");
        std::string text = "Dear " + std::string(e.name) + ",\r\n.\r\n..two dots\r\n\xe9" + std::string(70, 'a') +
                           ".after a soft break\r\nYour code: " + e.code + "\r\nno line end\r\n";
        EXPECT_EQ(Part("text"), text);
        ExpectPersonalizedCopy(received, e.address, e.code, e.voucher, photo);
        std::string headers = Part("headers");
        EXPECT_EQ(headers.find("TO4765"), std::string::npos) << headers;
    }
    EXPECT_FALSE(std::filesystem::exists(mail + "/0004.eml"));
}

// Without CRAM-MD5 the client falls back to AUTH LOGIN with the usual prompts; a plain 7-bit batch
// goes out as one copy.
TEST_F(RealSmtp, LoginFallbackAndBatchRun)
{
    Start({"--without", "CRAM-MD5"});
    CMailMessage m;
    m.from = "ann@example.com";
    m.subject = "Plain";
    m.body = "Hello all\r\n.\r\n";
    ASSERT_EQ(ExpandRecipients(m, "a@x.test, b@x.test; c@x.test", 1, rig->ui), 1);
    ASSERT_EQ(rig->session.Connect(), 1) << rig->session.errorText;
    EXPECT_EQ(rig->session.SendMessage(m, nullptr), 1) << rig->session.errorText;
    EXPECT_EQ(rig->session.Quit(), 1);
    std::string envelope = Envelope(1);
    EXPECT_NE(envelope.find("\"to\": [\"a@x.test\", \"b@x.test\", \"c@x.test\"]"), std::string::npos) << envelope;
    EXPECT_NE(envelope.find("\"auth\": \"LOGIN:ann\""), std::string::npos) << envelope;
    ASSERT_EQ(Check(1), "");
    // The end of data always follows a CRLF of its own, so a body gains one empty last line.
    EXPECT_EQ(Part("text"), "Hello all\r\n.\r\n\r\n");
    EXPECT_EQ(Part("text.type"), "text/plain; charset=us-ascii");
}

// Four connections to a server that lists PIPELINING, a shared attachment: every copy arrives
// once, whole, with its own recipient's text.
TEST_F(RealSmtp, FourPipelinedConnectionsDeliverEveryCopyOnce)
{
    Start({"--pipelining"});
    rig->session.connections = 4;
    const std::string photo = PhotoBytes();
    WriteFile(scratch.Path() + "/photo.bin", photo);
    WriteFile(scratch.Path() + "/many.csv", ManyMembers(30));
    CMailMessage m;
    m.from = "Ann <ann@example.com>";
    m.subject = "Many";
    m.body = "Dear NAME,\r\n";
    m.attachments = {scratch.Path() + "/photo.bin"};
    ASSERT_EQ(ExpandRecipients(m, scratch.Path() + "/many.csv", 1, rig->ui), 1);
    ASSERT_EQ(rig->session.Connect(), 1) << rig->session.errorText;
    EXPECT_TRUE(rig->session.Pipelining());
    EXPECT_EQ(rig->session.SendMessage(m, nullptr), 1) << rig->session.errorText;
    EXPECT_EQ(rig->session.Quit(), 1);
    ExpectEveryMemberOnce(received, 30, [this](int n) {
        return std::filesystem::exists(mail + "/" + std::string(n < 10 ? "000" : "00") + std::to_string(n) + ".json");
    });
    for (int n = 1; n <= 30; n += 29) {
        ASSERT_EQ(Check(n), "");
        EXPECT_EQ(Part("attachment-1"), photo);
    }
    EXPECT_FALSE(std::filesystem::exists(mail + "/0031.json"));
}

// A wrong password: every method fails, HELO opens the session, and the server (which wants
// authentication) refuses the sender.
TEST_F(RealSmtp, WrongPasswordEndsWithTheServersRefusal)
{
    Start();
    rig->session.password = "wrong";
    ASSERT_EQ(rig->session.Connect(), 1);
    CMailMessage m;
    m.from = "ann@example.com";
    m.body = "x\r\n";
    ASSERT_EQ(ExpandRecipients(m, "a@x.test", 1, rig->ui), 1);
    EXPECT_EQ(rig->session.SendMessage(m, nullptr), 0);
    EXPECT_EQ(rig->session.errorText, "530:SMTP server error");
    EXPECT_EQ(rig->session.Quit(), 1);
    EXPECT_FALSE(std::filesystem::exists(mail + "/0001.eml"));
}

}  // namespace
