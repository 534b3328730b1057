#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "mime/header_block.h"
#include "mime_test_support.h"

namespace {

constexpr std::time_t kSendTime = 1796639639;   // 2026-12-07 10:33:59 UTC
const std::string kDateLine = "Date: 07 Dec 26 10:33 GMT\r\n";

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
    BuildHeaderTest() { platform.now = kSendTime; }
    CFakePlatform platform;
};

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
    EXPECT_EQ(m.date, kSendTime);
    EXPECT_EQ(m.toHeader, "team@example.com");
    EXPECT_EQ(m.subject, "Caf\xE9 news");        // stored fields stay plain
    EXPECT_EQ(m.organization, "Caf\xE9 Org");
}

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

const std::string marker = toHeaderMarker;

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
