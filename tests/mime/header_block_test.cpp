/*
 * Tests BuildHeader, which fills a CMailMessage's headerText, toHeader and date from its fields
 * and a platform clock, in message-file mode (0) or sending mode (1). In sending mode, a non-ASCII
 * subject or organization is Q-encoded in ISO-8859-1, the encoded subject is stored back, Bcc is
 * left out and the mailer name is written. Tests also cover ComposeHead, which takes the built
 * message, a recipient row (-1 for none) and the body. It returns one copy's head, fills custom
 * lines from the recipient table, and adds a Message-ID when modernHeaders is set. A fake platform
 * with a fixed time keeps every Date line exact.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <regex>
#include <set>
#include <string>

#include "mime/copy_composer.h"
#include "mime/header_block.h"
#include "mime_test_support.h"

namespace {

constexpr std::time_t kSendTime = 1796639639;   // 2026-12-07 10:33:59 UTC
// The Date line drops the seconds and uses a two-digit year.
const std::string kDateLine = "Date: 07 Dec 26 10:33 GMT\r\n";

// Sets every optional field, with Latin-1 text in the subject and the organization, one
// attachment, two recipients and a file path.
CMailMessage FullMessage()
{
    CMailMessage m;
    m.from = "Ann Example <ann@example.com>";
    m.subject = "Caf\xE9 news";
    m.to = "team@example.com";
    m.cc = "c@example.com";
    m.bcc = "b@example.com";
    m.organization = "Caf\xE9 Org";
    m.replyTo = "r@example.com";
    m.readReceiptTo = "read@example.com";
    m.returnReceiptTo = "ret@example.com";
    m.urgent = 1;
    m.attachments = {"/files/b.pdf"};
    m.customHeaders = "X-One: 1\r\nX-Two: 2";
    m.recipientAddresses = {"x@example.com", "y@example.com"};
    m.recipientNames = {"", ""};
    m.filePath = "/msgs/news.msg";
    return m;
}

class BuildHeaderTest : public ::testing::Test {
protected:
    // gtest builds a new fixture for each test, so a test that moves platform.now affects only
    // itself.
    BuildHeaderTest() { platform.now = kSendTime; }
    CFakePlatform platform;
};

// In message-file mode the fields are written as stored: Latin-1 stays raw, Bcc stays, and
// X-mailer stays empty even though a name is passed. The attachment brings the multipart
// Content-type line with the default boundary.
TEST_F(BuildHeaderTest, MessageFileBlock)
{
    CMailMessage m = FullMessage();
    ASSERT_EQ(BuildHeader(m, "ignored", 0, platform), 1);
    EXPECT_EQ(m.headerText, kDateLine +
                                "From: Ann Example <ann@example.com>\r\n"
                                "To: team@example.com\r\n"
                                "Subject: Caf\xE9 news\r\n"
                                "Cc: c@example.com\r\n"
                                "Bcc: b@example.com\r\n"
                                "Organization: Caf\xE9 Org\r\n"
                                "Reply-to: r@example.com\r\n"
                                "X-Confirm-Reading-To: read@example.com\r\n"
                                "Return-receipt-to: ret@example.com\r\n"
                                "Priority: urgent\r\n"
                                "MIME-Version: 1.0\r\n"
                                "Content-type: Multipart/Mixed; boundary=\"=====Message-Boundary-324967====\"\r\n"
                                "X-One: 1\r\nX-Two: 2\r\n"
                                "X-dazed: 1\r\n"
                                "X-mailer: \r\n"
                                "\r\n");
    // With two recipients and no table, toHeader is the stored To.
    EXPECT_EQ(m.date, kSendTime);
    EXPECT_EQ(m.toHeader, "team@example.com");
    EXPECT_EQ(m.subject, "Caf\xE9 news");        // stored fields stay plain
    EXPECT_EQ(m.organization, "Caf\xE9 Org");
}

// In sending mode the Bcc line is dropped and the encoded subject replaces the stored one. A
// second build finds the subject already ASCII, so only the Date line changes, from 10:33 to
// 10:34.
TEST_F(BuildHeaderTest, TransmissionBlock)
{
    CMailMessage m = FullMessage();
    ASSERT_EQ(BuildHeader(m, "Quillet", 1, platform), 1);
    const std::string expected = kDateLine +
                                 "From: Ann Example <ann@example.com>\r\n"
                                 "To: team@example.com\r\n"
                                 "Subject: =?ISO-8859-1?Q?Caf=E9 news?=\r\n"
                                 "Cc: c@example.com\r\n"
                                 "Organization: =?ISO-8859-1?Q?Caf=E9 Org?=\r\n"
                                 "Reply-to: r@example.com\r\n"
                                 "X-Confirm-Reading-To: read@example.com\r\n"
                                 "Return-receipt-to: ret@example.com\r\n"
                                 "Priority: urgent\r\n"
                                 "MIME-Version: 1.0\r\n"
                                 "Content-type: Multipart/Mixed; boundary=\"=====Message-Boundary-324967====\"\r\n"
                                 "X-One: 1\r\nX-Two: 2\r\n"
                                 "X-dazed: 1\r\n"
                                 "X-mailer: Quillet\r\n"
                                 "\r\n";
    EXPECT_EQ(m.headerText, expected);
    EXPECT_EQ(m.subject, "=?ISO-8859-1?Q?Caf=E9 news?=");

    // A second build finds nothing left to encode and starts from scratch.
    platform.now = kSendTime + 60;
    ASSERT_EQ(BuildHeader(m, "Quillet", 1, platform), 1);
    EXPECT_EQ(m.headerText, "Date: 07 Dec 26 10:34 GMT\r\n" + expected.substr(kDateLine.size()));
}

// With no fields set, From and Subject still appear empty and Priority is normal. There is no
// Content-type line without attachments, and leftover headerText is replaced, not appended to. The
// two modes differ only in the mailer name.
TEST_F(BuildHeaderTest, MinimalBlock)
{
    for (int forSending : {0, 1}) {
        CMailMessage m;
        m.to = "a@example.com";
        m.headerText = "left over\r\n";
        ASSERT_EQ(BuildHeader(m, "Quillet", forSending, platform), 1);
        EXPECT_EQ(m.headerText, kDateLine + "From: \r\nTo: a@example.com\r\nSubject: \r\nPriority: normal\r\n"
                                            "MIME-Version: 1.0\r\nX-dazed: 1\r\nX-mailer: " +
                                    (forSending ? "Quillet" : "") + "\r\n\r\n")
            << forSending;
    }
}

// Custom text that already ends in CR LF, or in a bare LF, is inserted without another line end.
// In FullMessage, by contrast, "X-Two: 2" has no line end and receives one.
TEST_F(BuildHeaderTest, CustomHeadersWithALineEndAreCopiedUnchanged)
{
    for (const std::string custom : {"X-A: 1\r\n", "X-A: 1\n"}) {
        CMailMessage m;
        m.customHeaders = custom;
        BuildHeader(m, "", 0, platform);
        EXPECT_NE(m.headerText.find("MIME-Version: 1.0\r\n" + custom + "X-dazed: 1\r\n"), std::string::npos)
            << custom;
    }
}

// Only non-ASCII bytes trigger encoding. An equals sign alone does not.
TEST_F(BuildHeaderTest, ASCIISubjectWithEqualsSignIsNotEncoded)
{
    CMailMessage m;
    m.to = "a@example.com";
    m.subject = "1 + 1 = 2";
    BuildHeader(m, "Quillet", 1, platform);
    EXPECT_NE(m.headerText.find("\r\nSubject: 1 + 1 = 2\r\n"), std::string::npos);
}

struct CToCase {
    const char* name;
    // The rows pushed into recipientTable. Row zero is the header row, so 1 means a table with no
    // data rows.
    int tableRows;                       // header row included
    std::vector<std::string> names;      // recipientNames, one per recipient
    std::vector<std::string> addresses;
    std::string to;
    std::string from;
    std::string subject;
    std::string filePath;
    std::string toHeader;                // expected
    std::string subjectAfter;            // expected
};

// The To value expected when the table has data rows.
const std::string marker = toHeaderMarker;

// Cases in order of the rules: data rows in the table give the marker. One recipient gives "Name
// <addr>" or "<addr>". Two or more give the stored To. With no stored To, the subject, its
// trailing blanks trimmed and stored back ("News \t " becomes "News"), is put before the From
// address. An encoded subject is replaced there by the file's name without directory or anything
// from its first dot: "/home/u/msgs/june.msg.txt" gives "june".
const CToCase kToCases[] = {
    {"table with data rows: the marker", 4, {"", "", ""}, {"a@x.org", "b@x.org", "c@x.org"}, "t@x.org",
     "Bob <bob@x.org>", "News", "/m/june.msg", marker, "News"},
    {"table with a header row only: one recipient", 1, {"Ann"}, {"ann@x.org"}, "t@x.org", "Bob <bob@x.org>",
     "News", "/m/june.msg", "Ann <ann@x.org>", "News"},
    {"one recipient with a name", 0, {"Ann"}, {"ann@x.org"}, "t@x.org", "", "News", "", "Ann <ann@x.org>",
     "News"},
    {"one recipient without a name", 0, {""}, {"solo@x.org"}, "", "", "News", "", "<solo@x.org>", "News"},
    {"two recipients: the stored To", 0, {"", ""}, {"a@x.org", "c@x.org"}, "Team <team@x.org>",
     "Bob <bob@x.org>", "News", "", "Team <team@x.org>", "News"},
    {"several recipients, no To: subject and From address", 0, {"", "", ""},
     {"a@x.org", "b@x.org", "c@x.org"}, "", "Bob <bob@x.org>", "News \t ", "/m/june.msg.txt",
     "News <bob@x.org>", "News"},
    {"no recipients, bare From address", 0, {}, {}, "", "bob@x.org", "News", "", "News <bob@x.org>", "News"},
    {"encoded subject: the message file's name", 0, {"", "", ""}, {"a@x.org", "b@x.org", "c@x.org"}, "",
     "Bob <bob@x.org>", "Caf\xE9 ", "/home/u/msgs/june.msg.txt", "june <bob@x.org>",
     "=?ISO-8859-1?Q?Caf=E9 ?="},
    {"encoded subject, file name without a dot", 0, {"", ""}, {"a@x.org", "b@x.org"}, "", "Bob <bob@x.org>",
     "\xE9t\xE9", "/m/june", "june <bob@x.org>", "=?ISO-8859-1?Q?=E9t=E9?="},
};

// The final check also shows that the To and Subject lines sit next to each other in headerText.
TEST_F(BuildHeaderTest, ToRulesWhenSending)
{
    for (const auto& c : kToCases) {
        CMailMessage m;
        for (int row = 0; row < c.tableRows; ++row)
            m.recipientTable.rows.push_back({"email"});
        m.recipientNames = c.names;
        m.recipientAddresses = c.addresses;
        m.to = c.to;
        m.from = c.from;
        m.subject = c.subject;
        m.filePath = c.filePath;
        ASSERT_EQ(BuildHeader(m, "Quillet", 1, platform), 1) << c.name;
        EXPECT_EQ(m.toHeader, c.toHeader) << c.name;
        EXPECT_EQ(m.subject, c.subjectAfter) << c.name;
        EXPECT_NE(m.headerText.find("\r\nTo: " + c.toHeader + "\r\nSubject: " + c.subjectAfter + "\r\n"),
                  std::string::npos)
            << c.name;
    }
}

// Message-file mode ignores the recipients and the table: To stays the stored empty value, and the
// subject keeps its trailing blank.
TEST_F(BuildHeaderTest, MessageFileKeepsTheStoredTo)
{
    CMailMessage m;
    m.recipientNames = {"Ann"};
    m.recipientAddresses = {"ann@x.org"};
    m.recipientTable.rows = {{"email"}, {"a@x.org"}};
    m.from = "Bob <bob@x.org>";
    m.subject = "News ";
    BuildHeader(m, "", 0, platform);
    EXPECT_EQ(m.toHeader, "");
    EXPECT_EQ(m.subject, "News ");
    EXPECT_NE(m.headerText.find("\r\nTo: \r\nSubject: News \r\n"), std::string::npos);
}

// All times are formatted in UTC, including the epoch, a leap day in 2000 and a year after 2030.
TEST(FormatHeaderDate, UtcWithEnglishMonths)
{
    const struct {
        std::time_t when;
        const char* text;
    } cases[] = {
        {0, "01 Jan 70 00:00 GMT"},
        {951865500, "29 Feb 00 23:05 GMT"},
        {1780271940, "31 May 26 23:59 GMT"},
        {1796639639, "07 Dec 26 10:33 GMT"},
        {1945987200, "01 Sep 31 00:00 GMT"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(FormatHeaderDate(c.when), c.text) << c.when;
}

// Kiritimati is UTC+14: local time there is already 8 December.
TEST_F(BuildHeaderTest, DateIgnoresTheLocalTimeZone)
{
    // TZ is saved and restored so later tests see the zone they started with. tzset makes the C
    // library reread TZ after each change, and every zone must give the same UTC Date line.
    const char* saved = std::getenv("TZ");
    const std::string previous = saved ? saved : "";
    for (const char* zone : {"Pacific/Kiritimati", "America/Los_Angeles", "UTC"}) {
        setenv("TZ", zone, 1);
        tzset();
        CMailMessage m;
        BuildHeader(m, "", 0, platform);
        EXPECT_EQ(m.headerText.substr(0, kDateLine.size()), kDateLine) << zone;
    }
    if (saved)
        setenv("TZ", previous.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

} // namespace

namespace {

// A message as the run hands it to the composer: header built for sending, personalized from a
// table of two recipients whose custom header lines name each one's code.
CMailMessage PersonalizedMessage(int modern)
{
    // The second recipient's code holds a CR followed by a header line, so the checks below show
    // that a filled-in value cannot start a line of its own. The Code in both custom lines is the
    // placeholder that a row fills in.
    CMailMessage m;
    m.from = "Ann <ann@example.com>";
    m.subject = "News";
    m.customHeaders = "List-Unsubscribe: <https://x.test/u?c=Code>\r\nX-Member: Code\r\n";
    m.modernHeaders = modern;
    m.recipientTable.rows = {{"Email", "Code"}, {"a@x.test", "A1"}, {"b@x.test", "B2\rBcc: spy@x.test"}};
    m.recipientAddresses = {"a@x.test", "b@x.test"};
    m.recipientNames = {"", ""};
    return m;
}

TEST_F(BuildHeaderTest, ModernHeaders)
{
    CMailMessage off = PersonalizedMessage(0);
    CMailMessage on = PersonalizedMessage(1);
    BuildHeader(off, "Quillet", 1, platform);
    BuildHeader(on, "Quillet", 1, platform);
    // With modern headers on, the Date line carries the weekday, a four-digit year, seconds and
    // +0000.
    EXPECT_EQ(on.headerText.substr(0, on.headerText.find("\r\n") + 2), "Date: Mon, 07 Dec 2026 10:33:59 +0000\r\n");

    std::set<std::string> ids;
    for (int row = 0; row < 2; ++row) {
        const std::string plain(ComposeHead(off, row, "Hi\r\n").Header());
        const std::string modern(ComposeHead(on, row, "Hi\r\n").Header());
        // Either way the link is the recipient's own, its value percent-encoded: it cannot end
        // the link or start a line.
        const char* link = row == 0 ? "?c=A1>\r\nX-Member: " : "?c=B2%0DBcc%3A%20spy%40x.test>\r\nX-Member: ";
        EXPECT_NE(plain.find(link), std::string::npos) << plain;
        EXPECT_NE(modern.find(link), std::string::npos) << modern;
        // Off: another custom line keeps its placeholder and there is no Message-ID.
        EXPECT_EQ(plain.find("Message-ID"), std::string::npos);
        EXPECT_NE(plain.find("\r\nX-Member: Code\r\n"), std::string::npos);
        // On: a Message-ID of the sender's domain right after the Date line, the row filled in,
        // and a value that cannot start a line of its own.
        std::smatch id;
        // The Message-ID takes its domain from the From address. Collecting the IDs shows that the
        // two rows get different ones.
        ASSERT_TRUE(std::regex_search(modern, id, std::regex("^Date: [^\r]*\r\nMessage-ID: <[^@<>\\s]+@example\\.com>\r\n")));
        ids.insert(id.str().substr(id.str().find("Message-ID")));
        // Outside the link, the CR in the value becomes a space, so "Bcc" stays inside X-Member.
        EXPECT_NE(modern.find(row == 0 ? "\r\nX-Member: A1\r\n" : "\r\nX-Member: B2 Bcc: spy@x.test\r\n"), std::string::npos)
            << modern;
        EXPECT_EQ(modern.find("\rBcc"), std::string::npos);
    }
    EXPECT_EQ(ids.size(), 2u);
    // Copies of a run that is not personalized get identifiers of their own too.
    on.recipientTable.rows.clear();
    BuildHeader(on, "Quillet", 1, platform);
    EXPECT_NE(std::string(ComposeHead(on, -1, "Hi\r\n").Header()), std::string(ComposeHead(on, -1, "Hi\r\n").Header()));
}

struct CLabelCase {
    const char* name;
    std::string body;
    std::string custom;
    bool attachments;
    // An empty expected means no "Quoted-printable" may appear anywhere in the copy.
    std::string expected;   // the labels found in the copy, header and text part
};

// A quoted-printable text says so, in the charset of its text, even beside custom header lines,
// unless those label it themselves.
TEST_F(BuildHeaderTest, TextLabels)
{
    // Without attachments the labels go in the header. With an attachment they go in the text
    // part. The charset follows the body bytes: the UTF-8 bytes get UTF-8, and the lone Latin-1
    // byte gets ISO-8859-1. A custom content-type line, in any case, means no labels are added,
    // and an ASCII body gets none either.
    const std::string utf8Lines = "Content-type: text/plain; charset=UTF-8\r\nContent-transfer-encoding: Quoted-printable\r\n";
    const std::string latinPart = "Content-Type: text/plain; charset=ISO-8859-1\r\nContent-transfer-encoding: Quoted-printable\r\n";
    const CLabelCase cases[] = {
        {"utf-8 text", "Zo\xc3\xab\r\n", "", false, utf8Lines},
        {"utf-8 beside a custom line", "Zo\xc3\xab\r\n", "X-A: 1\r\n", false, utf8Lines},
        {"custom line labels the text", "Zo\xc3\xab\r\n", "content-type: text/plain; charset=koi8-r\r\n", false, ""},
        {"latin-1 part beside a custom line", "Caf\xe9\r\n", "X-A: 1\r\n", true, latinPart},
        {"ascii beside a custom line, as before", "plain\r\n", "X-A: 1\r\n", true, ""},
    };
    for (const CLabelCase& c : cases) {
        CMailMessage m;
        m.from = "ann@example.com";
        m.customHeaders = c.custom;
        if (c.attachments)
            m.attachments = {"/files/a.pdf"};
        m.recipientAddresses = {"a@x.test"};
        m.recipientNames = {""};
        BuildHeader(m, "Quillet", 1, platform);
        const CComposedHead head = ComposeHead(m, -1, c.body);
        const std::string copy = std::string(head.Header()) + head.textPart;
        const bool labelled = c.expected.empty() ? copy.find("Quoted-printable") == std::string::npos
                                                 : copy.find(c.expected) != std::string::npos;
        EXPECT_TRUE(labelled) << c.name << "\n" << copy;
    }
}

}  // namespace
