// Whole runs against a real SMTP server (tests/servers/smtp_server.py, aiosmtpd with AUTH LOGIN
// and CRAM-MD5), each received message read back by Python's email package.
#include <gtest/gtest.h>

#include <codecvt>
#include <filesystem>
#include <locale>
#include <fstream>
#include <memory>
#include <sstream>

#include "support/child_server.h"
#include "recipients/recipients.h"
#include "support/folder_watch.h"
#include "support/received_mail.h"
#include "support/test_files.h"
#include "support/transport_test_support.h"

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
        rig->session.SetLimits(PatientLimits());
        rig->platform.tempFolder = scratch.Path();
        rig->session.SetCredentials("ann", "s3cret");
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

    ASSERT_EQ(rig->Connect(), 1) << rig->session.GetErrorText();
    EXPECT_EQ(rig->Send(m, nullptr), 1) << rig->session.GetErrorText();
    EXPECT_EQ(rig->session.Quit(), 1) << rig->session.GetErrorText();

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

// One text as the user typed it, and the characters a reader must see. UTF-8 text is read as
// UTF-8; anything else (Latin-1, and bytes that are not valid UTF-8) as ISO-8859-1.
struct CTypedText {
    const char* name;
    std::string typed;
    std::string shown;     // UTF-8
    const char* charset;   // of the text part, as the parser names it
};

const CTypedText kTypedTexts[] = {
    {"ascii", "Plain news", "Plain news", "us-ascii"},
    {"latin-1 bytes", "Caf\xe9 cr\xe8me", "Caf\xc3\xa9 cr\xc3\xa8me", "iso-8859-1"},
    {"utf-8 two bytes", "\xc5\x81ukasz Zo\xc3\xab \xc3\x98rsted \xd0\x94\xd0\xb0\xd1\x80\xd1\x8c\xd1\x8f",
     "\xc5\x81ukasz Zo\xc3\xab \xc3\x98rsted \xd0\x94\xd0\xb0\xd1\x80\xd1\x8c\xd1\x8f", "utf-8"},
    {"utf-8 three bytes", "\xe2\x82\xac 10 \xe2\x80\x94 \xe6\x9d\xb1\xe4\xba\xac", "\xe2\x82\xac 10 \xe2\x80\x94 \xe6\x9d\xb1\xe4\xba\xac",
     "utf-8"},
    {"utf-8 four bytes", "Gr\xc3\xbc\xc3\x9f""e \xf0\x9f\x98\x80 \xf0\x9d\x84\x9e", "Gr\xc3\xbc\xc3\x9f""e \xf0\x9f\x98\x80 \xf0\x9d\x84\x9e",
     "utf-8"},
    // 71 letters, then characters whose escapes cross the column limit of an encoded word.
    {"utf-8 across the word limit", std::string(71, 'a') + "\xd0\x94\xd0\xb0\xe2\x82\xac\xf0\x9f\x98\x80" + std::string(80, 'b') + "\xc3\xab",
     std::string(71, 'a') + "\xd0\x94\xd0\xb0\xe2\x82\xac\xf0\x9f\x98\x80" + std::string(80, 'b') + "\xc3\xab", "utf-8"},
    {"latin-1 across the word limit", std::string(75, 'a') + "\xe9t\xe9", std::string(75, 'a') + "\xc3\xa9t\xc3\xa9",
     "iso-8859-1"},
    {"invalid utf-8", "\xc3\x28 ok \xe9", "\xc3\x83\x28 ok \xc3\xa9", "iso-8859-1"},
};

// Each text as subject, display name, body and attachment file name: Python's email package
// decodes every one of them to the characters typed, and finds nothing wrong with the message.
TEST_F(RealSmtp, TextsInEveryCharsetReadBackAsTyped)
{
    Start();
    ASSERT_EQ(rig->Connect(), 1) << rig->session.GetErrorText();
    int n = 0;
    for (const CTypedText& c : kTypedTexts) {
        SCOPED_TRACE(c.name);
        const std::string folder = scratch.Path() + "/files" + std::to_string(++n);
        std::filesystem::create_directory(folder);
        const std::string fileName = c.typed + ".txt";
        WriteFile(folder + "/" + fileName, "attached\r\n");
        CMailMessage m;
        m.from = c.typed + " <ann@example.com>";
        m.subject = c.typed;
        m.body = "Hello " + c.typed + "\r\n";
        m.filePath = folder + "/news.msg";
        m.attachments = {folder + "/" + fileName};
        ASSERT_EQ(ExpandRecipients(m, c.typed + " <rcpt@x.test>", 1, rig->ui), 1);
        ASSERT_EQ(rig->Send(m, nullptr), 1) << rig->session.GetErrorText();

        EXPECT_EQ(Check(n), "");
        EXPECT_EQ(Part("header-defects"), "");
        EXPECT_EQ(Part("names"), "From: " + c.shown + " <ann@example.com>\nTo: " + c.shown + " <rcpt@x.test>\n");
        const std::string headers = Part("headers");
        EXPECT_NE(headers.find("\nSubject: " + c.shown + "\n"), std::string::npos) << headers;
        EXPECT_EQ(Part("text"), "Hello " + c.typed + "\r\n");
        EXPECT_EQ(Part("text.type"), std::string("text/plain; charset=") + c.charset);
        EXPECT_EQ(Part("attachment-1"), "attached\r\n");
        EXPECT_EQ(Part("attachment-1.name"), c.shown + ".txt");
    }
    EXPECT_EQ(rig->session.Quit(), 1);
}

// A spreadsheet's table of international names, in the forms spreadsheets write it: "Unicode
// text" (UTF-16 with its byte order mark, tab-separated) in either byte order, and UTF-8 with a
// byte order mark. The body typed in ISO-8859-1 meets UTF-8 names; each copy arrives as UTF-8,
// names, placeholders and addresses read back as written. A List-Unsubscribe line carries each
// recipient's own code with Modern headers on.
TEST_F(RealSmtp, SpreadsheetTablesOfInternationalNames)
{
    Start();
    const std::string rows[] = {"Delimiter=\\t", "E-Mail\tName\tCode", "\xc5\x81ukasz <l@x.test>\t\xc5\x81ukasz\tL1",
                                "Zo\xc3\xab <z@x.test>\tZo\xc3\xab\tZ2", "d@x.test\t\xd0\x94\xd0\xb0\xd1\x80\xd1\x8c\xd1\x8f\tD3",
                                "o@x.test\t\xc3\x98rsted \xf0\x9f\x98\x80\tO4"};
    std::string utf8;
    for (const std::string& row : rows)
        utf8 += row + "\r\n";
    auto utf16 = [&](bool bigEndian) {
        std::string out = bigEndian ? "\xfe\xff" : "\xff\xfe";
        const std::u16string units = std::wstring_convert<std::codecvt_utf8_utf16<char16_t>, char16_t>().from_bytes(utf8);
        for (char16_t u : units) {
            const char high = static_cast<char>(u >> 8), low = static_cast<char>(u & 0xFF);
            out += bigEndian ? std::string{high, low} : std::string{low, high};
        }
        return out;
    };
    const struct {
        const char* name;
        std::string bytes;
    } files[] = {{"utf16le.txt", utf16(false)}, {"utf16be.txt", utf16(true)}, {"bom.csv", "\xef\xbb\xbf" + utf8}};
    const char* shown[][3] = {{"l@x.test", "\xc5\x81ukasz", "L1"},
                              {"z@x.test", "Zo\xc3\xab", "Z2"},
                              {"d@x.test", "\xd0\x94\xd0\xb0\xd1\x80\xd1\x8c\xd1\x8f", "D3"},
                              {"o@x.test", "\xc3\x98rsted \xf0\x9f\x98\x80", "O4"}};
    ASSERT_EQ(rig->Connect(), 1) << rig->session.GetErrorText();
    int n = 0;
    for (const auto& file : files) {
        SCOPED_TRACE(file.name);
        WriteFile(scratch.Path() + "/" + file.name, file.bytes);
        CMailMessage m;
        m.from = "ann@example.com";
        m.subject = "Gr\xfc\xdf" "e";
        m.body = "Gr\xfc\xdf" "e Name, your code is Code.\r\n";
        m.customHeaders = "List-Unsubscribe: <mailto:leave@example.com?subject=Code>\r\n";
        m.modernHeaders = 1;
        ASSERT_EQ(ExpandRecipients(m, scratch.Path() + "/" + file.name, 1, rig->ui), 1);
        ASSERT_EQ(m.recipientAddresses.size(), 4u);
        ASSERT_EQ(rig->Send(m, nullptr), 1) << rig->session.GetErrorText();
        for (const auto& row : shown) {
            SCOPED_TRACE(row[0]);
            ASSERT_EQ(Check(++n), "");
            EXPECT_EQ(Part("header-defects"), "");
            const std::string to = row[0][0] == 'l' || row[0][0] == 'z' ? std::string(row[1]) + " <" + row[0] + ">"
                                                                        : std::string(" <") + row[0] + ">";
            EXPECT_EQ(Part("names"), "From:  <ann@example.com>\nTo: " + to + "\n");
            // The end of data follows a CR LF of its own.
            EXPECT_EQ(Part("text"), std::string("Gr\xc3\xbc\xc3\x9f" "e ") + row[1] + ", your code is " + row[2] + ".\r\n\r\n");
            EXPECT_EQ(Part("text.type"), "text/plain; charset=utf-8");
            char name[16];
            std::snprintf(name, sizeof name, "/%04d.eml", n);
            EXPECT_NE(ReadFile(mail + name).find(std::string("subject=") + row[2] + ">\r\n"), std::string::npos);
        }
    }
    EXPECT_EQ(rig->session.Quit(), 1);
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
    ASSERT_EQ(rig->Connect(), 1) << rig->session.GetErrorText();
    EXPECT_EQ(rig->Send(m, nullptr), 1) << rig->session.GetErrorText();
    EXPECT_EQ(rig->session.Quit(), 1);
    std::string envelope = Envelope(1);
    EXPECT_NE(envelope.find("\"to\": [\"a@x.test\", \"b@x.test\", \"c@x.test\"]"), std::string::npos) << envelope;
    EXPECT_NE(envelope.find("\"auth\": \"LOGIN:ann\""), std::string::npos) << envelope;
    ASSERT_EQ(Check(1), "");
    // The end of data always follows a CRLF of its own, so a body gains one empty last line.
    EXPECT_EQ(Part("text"), "Hello all\r\n.\r\n\r\n");
    EXPECT_EQ(Part("text.type"), "text/plain; charset=us-ascii");
}

// Tests read the server's folder while a run goes on, so every stored file must appear whole, by
// a rename, never written under its own name; and a message's envelope, which says it arrived,
// after the message itself.
TEST_F(RealSmtp, StoredFilesAppearWhole)
{
    Start();
    CFolderWatch watch(mail);
    WriteFile(scratch.Path() + "/two.csv", ManyMembers(2));
    CMailMessage m;
    m.from = "Ann <ann@example.com>";
    m.body = "Dear NAME,\r\n";
    ASSERT_EQ(ExpandRecipients(m, scratch.Path() + "/two.csv", 1, rig->ui), 1);
    ASSERT_EQ(rig->Connect(), 1) << rig->session.GetErrorText();
    EXPECT_EQ(rig->Send(m, nullptr), 1) << rig->session.GetErrorText();
    EXPECT_EQ(rig->session.Quit(), 1);
    EXPECT_EQ(watch.Events(), (std::vector<std::string>{"renamed to 0001.eml", "renamed to 0001.json",
                                                        "renamed to 0002.eml", "renamed to 0002.json"}));
}

// Four connections to a server that lists PIPELINING, a shared attachment: every copy arrives
// once, whole, with its own recipient's text.
TEST_F(RealSmtp, FourPipelinedConnectionsDeliverEveryCopyOnce)
{
    Start({"--pipelining"});
    rig->run.connections = 4;
    const std::string photo = PhotoBytes();
    WriteFile(scratch.Path() + "/photo.bin", photo);
    WriteFile(scratch.Path() + "/many.csv", ManyMembers(30));
    CMailMessage m;
    m.from = "Ann <ann@example.com>";
    m.subject = "Many";
    m.body = "Dear NAME,\r\n";
    m.attachments = {scratch.Path() + "/photo.bin"};
    ASSERT_EQ(ExpandRecipients(m, scratch.Path() + "/many.csv", 1, rig->ui), 1);
    ASSERT_EQ(rig->Connect(), 1) << rig->session.GetErrorText();
    EXPECT_TRUE(rig->session.First().Pipelining());
    EXPECT_EQ(rig->Send(m, nullptr), 1) << rig->session.GetErrorText();
    EXPECT_EQ(rig->session.Quit(), 1);
    ExpectEveryMemberOnce(received, 30, [this](int n) { return received.Arrived(n); });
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
    rig->session.SetCredentials("ann", "wrong");
    ASSERT_EQ(rig->Connect(), 1);
    CMailMessage m;
    m.from = "ann@example.com";
    m.body = "x\r\n";
    ASSERT_EQ(ExpandRecipients(m, "a@x.test", 1, rig->ui), 1);
    EXPECT_EQ(rig->Send(m, nullptr), 0);
    EXPECT_EQ(rig->session.GetErrorText(), "530:SMTP server error");
    EXPECT_EQ(rig->session.Quit(), 1);
    EXPECT_FALSE(std::filesystem::exists(mail + "/0001.eml"));
}

}  // namespace
