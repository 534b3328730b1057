// Whole runs against a real SMTP server (tests/servers/smtp_server.py, aiosmtpd with AUTH LOGIN
// and CRAM-MD5), each received message read back by Python's email package.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

#include "child_server.h"
#include "recipients/recipients.h"
#include "transport_test_support.h"

namespace {

std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void WriteFile(const std::string& path, const std::string& bytes)
{
    std::ofstream(path, std::ios::binary) << bytes;
}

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

    // The parts of received message `n` (from 1) as check_message.py writes them.
    std::string Check(int n)
    {
        char name[16];
        std::snprintf(name, sizeof name, "%04d", n);
        out = scratch.Path() + "/check-" + name;
        std::string report;
        int status = RunCommand("/usr/bin/python3 '" + std::string(QUILLET_TEST_DATA) + "/servers/check_message.py' '" +
                                    mail + "/" + name + ".eml' '" + out + "' 2>&1",
                                &report);
        return status == 0 ? "" : "check_message: " + report;
    }
    std::string Part(const std::string& file) { return ReadFile(out + "/" + file); }

    CScratchFolder scratch;
    std::string mail = scratch.Path() + "/mail";
    std::string out;
    std::unique_ptr<CChildServer> server;
    std::unique_ptr<CSessionRig> rig;
};

// A personalized run with a Cc, one attachment for everybody and one chosen per recipient, an
// 8-bit subject and body with dot lines and soft breaks: what arrives decodes to what was meant.
TEST_F(RealSmtp, AuthenticatedPersonalizedRunWithAttachments)
{
    Start();
    std::string photo;
    for (int i = 0; i < 70000; ++i)
        photo += static_cast<char>((i * 131 + i / 256) & 0xFF);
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
        std::string envelope = ReadFile(mail + "/000" + std::to_string(n) + ".json");
        EXPECT_NE(envelope.find(std::string("\"to\": [\"") + e.address + "\", \"carl@x.test\"]"), std::string::npos)
            << envelope;
        EXPECT_NE(envelope.find("\"auth\": \"CRAM-MD5:ann\""), std::string::npos) << envelope;
        ASSERT_EQ(Check(n), "");
        std::string text = "Dear " + std::string(e.name) + ",\r\n.\r\n..two dots\r\n\xe9" + std::string(70, 'a') +
                           ".after a soft break\r\nYour code: " + e.code + "\r\nno line end\r\n";
        EXPECT_EQ(Part("text"), text);
        EXPECT_EQ(Part("text.type"), "text/plain; charset=iso-8859-1");
        EXPECT_EQ(Part("attachment-1"), photo);
        EXPECT_EQ(Part("attachment-1.name"), "photo.bin");
        EXPECT_EQ(Part("attachment-2"), e.voucher);
        EXPECT_EQ(Part("attachment-2.name"), std::string(e.code) + ".txt");
        std::string headers = Part("headers");
        EXPECT_NE(headers.find("Subject: Caf\xc3\xa9 news\n"), std::string::npos) << headers;
        EXPECT_NE(headers.find(std::string("To: ") + e.address + "\n"), std::string::npos) << headers;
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
    std::string envelope = ReadFile(mail + "/0001.json");
    EXPECT_NE(envelope.find("\"to\": [\"a@x.test\", \"b@x.test\", \"c@x.test\"]"), std::string::npos) << envelope;
    EXPECT_NE(envelope.find("\"auth\": \"LOGIN:ann\""), std::string::npos) << envelope;
    ASSERT_EQ(Check(1), "");
    // The end of data always follows a CRLF of its own, so a body gains one empty last line.
    EXPECT_EQ(Part("text"), "Hello all\r\n.\r\n\r\n");
    EXPECT_EQ(Part("text.type"), "text/plain; charset=us-ascii");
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
