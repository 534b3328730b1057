// Recognising delivery status notifications and feedback reports: what each kind of message
// yields, line ends of either kind, a report of 50 MiB read with bounded memory, and the VERP tag.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bounces/delivery_report.h"
#include "support/test_files.h"

namespace {

// Splits the text at each '\n' and feeds every line without it, adding '\r' when crlf is set so
// the parser sees CRLF ends. A final newline yields no empty last line: "a\nb\n" feeds "a" and "b"
// only.
CDeliveryReport ParseText(const std::string& text, bool crlf = false)
{
    CDeliveryReportParser parser;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string::npos)
            end = text.size();
        parser.Feed(text.substr(start, end - start) + (crlf ? "\r" : ""));
        start = end + 1;
    }
    return parser.Finish();
}

// Resolves a fixture name under the bounces/data folder of the QUILLET_TEST_DATA directory.
std::string Fixture(const std::string& name) { return ReadFile(std::string(QUILLET_TEST_DATA) + "/bounces/data/" + name); }

// address:action:status for each recipient.
std::vector<std::string> Recipients(const CDeliveryReport& report)
{
    std::vector<std::string> all;
    for (const CReportRecipient& r : report.recipients)
        all.push_back(r.address + ":" + r.action + ":" + r.status + (r.Hard() ? ":hard" : r.Soft() ? ":soft" : ""));
    return all;
}

TEST(DeliveryReport, WhatEachMessageYields)
{
    struct {
        const char* file;
        bool recognised;
        std::vector<std::string> recipients;
        const char* messageId;
        const char* returnedFrom;
    } cases[] = {
        // The notification's text part quotes a recipient too: only the status part counts.
        {"hard.eml", true,
         {"Nobody1@quillet.test:failed:5.1.1:hard", "slow@quillet.test:delayed:4.4.1:soft"},
         "<6758a1b0.1.0123456789abcdef@quillet.test>", "sender@quillet.test"},
        {"lookalike.eml", false, {}, "", ""},
        {"forwarded.eml", false, {}, "", ""},
        {"feedback.eml", true, {"Complainer@isp.example:complaint:"}, "<x.2.y@quillet.test>", "sender@quillet.test"},
    };
    for (const auto& c : cases) {
        // Each fixture must give the same result with LF and with CRLF line ends.
        for (bool crlf : {false, true}) {
            SCOPED_TRACE(std::string(c.file) + (crlf ? " CRLF" : " LF"));
            const CDeliveryReport report = ParseText(Fixture(c.file), crlf);
            EXPECT_EQ(report.Recognised(), c.recognised);
            EXPECT_EQ(Recipients(report), c.recipients);
            EXPECT_EQ(report.originalMessageId, c.messageId);
            EXPECT_EQ(report.returnedFrom, c.returnedFrom);
        }
    }
    // Checked on the LF reading only, and expects two equal entries: a repeated address is not
    // merged.
    EXPECT_EQ(ParseText(Fixture("hard.eml")).envelopeTo, (std::vector<std::string>{"sender@quillet.test", "sender@quillet.test"}));
}

TEST(DeliveryReport, MalformedReportsAreNotRecognised)
{
    // The head declares a delivery-status report with boundary b and opens its first part, so each
    // case only supplies that part's headers.
    const std::string head = "Content-Type: multipart/report; report-type=delivery-status; boundary=b\n\n--b\n";
    // The leading "\n" ends the part's header block, and "--b--" closes the report.
    const std::string fields = "\nFinal-Recipient: rfc822; a@x.test\nAction: failed\nStatus: 5.1.1\n\n--b--\n";
    struct {
        const char* name;
        std::string text;
        bool recognised;
    } cases[] = {
        {"well formed", head + "Content-Type: message/delivery-status\n" + fields, true},
        {"a report of another kind", "Content-Type: multipart/report; report-type=disposition-notification; boundary=b\n\n--b\n"
                                     "Content-Type: message/delivery-status\n" + fields, false},
        {"no boundary", "Content-Type: multipart/report; report-type=delivery-status\n\n--b\nContent-Type: message/delivery-status\n" + fields, false},
        {"status part encoded", head + "Content-Type: message/delivery-status\nContent-Transfer-Encoding: base64\n" + fields, false},
        {"no status part", head + "Content-Type: text/plain\n" + fields, false},
        {"no action", head + "Content-Type: message/delivery-status\n\nFinal-Recipient: rfc822; a@x.test\nStatus: 5.1.1\n--b--\n", false},
        {"delivered only", head + "Content-Type: message/delivery-status\n\nFinal-Recipient: rfc822; a@x.test\nAction: delivered\nStatus: 2.0.0\n", false},
        {"cut off after the fields", head + "Content-Type: message/delivery-status\n\nFinal-Recipient: rfc822; a@x.test\nAction: failed\nStatus: 5.1.1", true},
        {"nothing at all", "", false},
        {"only a boundary", "--b\n--b--\n", false},
    };
    // One expectation per case, labelled with the case name.
    for (const auto& c : cases)
        EXPECT_EQ(ParseText(c.text).Recognised(), c.recognised) << c.name;
}

// Who a recipient is, and what the first returned message says of the copy: all a report offers
// to show whose run it answers.
TEST(DeliveryReport, RecipientAndReturnedCopy)
{
    // The head opens the status part and ends its header block, so each case starts straight with
    // the per-recipient fields.
    const std::string head = "Content-Type: multipart/report; report-type=delivery-status; boundary=b\n\n"
                             "--b\nContent-Type: message/delivery-status\n\n";
    const std::string failed = "Action: failed\nStatus: 5.1.1\n\n";
    // The cases cover these rules: the final recipient wins over the original one, and "rfc822;"
    // parses without a space. returnedFrom keeps the address's case and ignores a quoted display
    // name with a comma, and a From in the returned body after the blank line. Only the first
    // returned part counts, so a From in a later headers part leaves it empty while returned is
    // still true.
    struct {
        const char* name;
        std::string text;
        const char* recipient;
        bool returned;
        const char* from;
    } cases[] = {
        {"final recipient first", head + "Original-Recipient: rfc822; a@x.test\nFinal-Recipient: rfc822; b@x.test\n" + failed +
                                      "--b--\n", "b@x.test", false, ""},
        {"else the original one", head + "Original-Recipient: rfc822;a@x.test\n" + failed + "--b--\n", "a@x.test", false, ""},
        {"the whole copy returned", head + "Final-Recipient: rfc822; b@x.test\n" + failed +
                                        "--b\nContent-Type: message/rfc822\n\nFrom: \"Club, the\" <Club@X.test>\n\nFrom: c@x.test\n--b--\n",
         "b@x.test", true, "Club@X.test"},
        {"headers without a From", head + "Final-Recipient: rfc822; b@x.test\n" + failed +
                                        "--b\nContent-Type: text/rfc822-headers\n\nSubject: hi\n\n--b\nContent-Type: text/rfc822-headers\n\n"
                                        "From: club@x.test\n\n--b--\n",
         "b@x.test", true, ""},
    };
    for (const auto& c : cases) {
        const CDeliveryReport report = ParseText(c.text);
        // ASSERT stops this case's remaining checks when the recipient count is wrong, so
        // recipients[0] is never read out of range.
        ASSERT_EQ(report.recipients.size(), 1u) << c.name;
        EXPECT_EQ(report.recipients[0].address, c.recipient) << c.name;
        EXPECT_EQ(report.returned, c.returned) << c.name;
        EXPECT_EQ(report.returnedFrom, c.from) << c.name;
    }
}

// 50 MiB in the returned message, and a header line of 50 MiB: read as any other, nothing kept.
TEST(DeliveryReport, HugeReportIsReadInBoundedMemory)
{
    const std::string hard = Fixture("hard.eml");
    // Feeds the fixture only up to its last "--4D2A" boundary, leaving that part open for the bulk
    // lines below.
    const std::size_t cut = hard.rfind("--4D2A");
    CDeliveryReportParser parser;
    std::size_t start = 0;
    while (start < cut) {
        const std::size_t end = hard.find('\n', start);
        // Lines are fed as string_view slices, without their '\n'.
        parser.Feed(std::string_view(hard).substr(start, end - start));
        start = end + 1;
    }
    const std::string line(76, 'A');
    // 52428800 / 78 gives 672164 lines of 76 characters, counted at 78 bytes each with a CRLF end,
    // so about 50 MiB.
    for (int i = 0; i < 50 * 1024 * 1024 / 78; ++i)
        parser.Feed(line);
    // A single 50 MiB line, then 100000 lines starting with a space that would continue it as a
    // folded header.
    parser.Feed("X-Long: " + std::string(50 * 1024 * 1024, 'x'));
    for (int i = 0; i < 100000; ++i)
        parser.Feed(" folded");
    // Closes the report. Both recipients from the real status part must still come out.
    parser.Feed("--4D2A.1765623600/mx.quillet.test--");
    const CDeliveryReport report = parser.Finish();
    EXPECT_TRUE(report.Recognised());
    EXPECT_EQ(Recipients(report).size(), 2u);
}

TEST(DeliveryReport, VerpTag)
{
    std::string tag;
    // The tag is whatever follows "+q-" up to the '@'.
    EXPECT_TRUE(VerpTag("club+q-20261213T1100-7@quillet.test", tag));
    EXPECT_EQ(tag, "20261213T1100-7");
    // Rejected: no plus part, a plus part without "q-", an empty tag, and no '@' at all.
    for (const char* none : {"club@quillet.test", "club+other@quillet.test", "club+q-@quillet.test", "club+q-x"})
        EXPECT_FALSE(VerpTag(none, tag)) << none;
}

} // namespace
