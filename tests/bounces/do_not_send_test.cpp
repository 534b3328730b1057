// The do-not-send list file (every other byte kept through adds and removals, lookups with case
// folded, junk and other charsets) and the recipients a run skips because of it, held or read
// from a table as the run goes.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cctype>
#include <string>
#include <vector>

#include "bounces/do_not_send.h"
#include "recipients/fixtures.h"
#include "recipients/recipient_stream.h"
#include "recipients/recipients.h"
#include "recipients/skip_recipients.h"
#include "support/test_files.h"

namespace {

// Seconds since the epoch. Add writes it as the entry's date, which the saved text below checks.
constexpr std::time_t kDay = 1797120000;   // 2026-12-13 00:00 UTC

TEST(DoNotSendList, EditsKeepEveryOtherByte)
{
    CTempFolder folder;
    // CRLF ends, a comment, a blank line, a junk line, a Latin-1 byte, and no end on the last line.
    const std::string before = "# kept as it is\r\n\r\nnot an address\tx\r\nRen\xE9@example.test\told\t2025-01-01\r\n"
                               "Ann@Example.Test\tbounce 5.1.1\t2026-01-02";
    // Mode 0640 is set so the check after Save shows the file's permission bits are kept.
    const std::string path = folder.Write("list.txt", before);
    ::chmod(path.c_str(), 0640);

    CDoNotSendList list;
    std::string failure;
    ASSERT_TRUE(list.Load(path, failure)) << failure;
    ASSERT_EQ(list.Warnings().size(), 1u);
    EXPECT_NE(list.Warnings()[0].find(path + ", line 3"), std::string::npos) << list.Warnings()[0];
    EXPECT_TRUE(list.Contains("ann@example.TEST"));
    EXPECT_TRUE(list.Contains("REN\xE9@EXAMPLE.TEST"));   // only ASCII letters fold
    // The junk line's first word is not entered, and no partial match is made: "an@" does not find
    // "Ann@".
    EXPECT_FALSE(list.Contains("not"));
    EXPECT_FALSE(list.Contains("an@example.test"));

    // A duplicate in any letter case is refused. In the new reason, the tab and newline become
    // spaces.
    EXPECT_FALSE(list.Add("ANN@example.test", "again", kDay));
    EXPECT_TRUE(list.Add("bob@example.test", "added\tby\nhand", kDay));
    ASSERT_TRUE(list.Save(failure)) << failure;
    // Save leaves the existing bytes alone. It ends the unterminated last line with the file's own
    // CRLF and appends the new entry with CRLF as well.
    EXPECT_EQ(ReadFile(path), before + "\r\nbob@example.test\tadded by hand\t2026-12-13\r\n");
    struct stat st{};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);

    // Remove folds case too, and a second removal of the same address returns false.
    EXPECT_TRUE(list.Remove("ann@EXAMPLE.test"));
    EXPECT_FALSE(list.Remove("ann@example.test"));
    ASSERT_TRUE(list.Save(failure)) << failure;
    // Only Ann's line goes. Bob's entry now directly follows the Latin-1 entry.
    EXPECT_EQ(ReadFile(path), "# kept as it is\r\n\r\nnot an address\tx\r\nRen\xE9@example.test\told\t2025-01-01\r\n"
                              "bob@example.test\tadded by hand\t2026-12-13\r\n");

    CDoNotSendList again;
    ASSERT_TRUE(again.Load(path, failure));
    const std::vector<CDoNotSendEntry> entries = again.Entries();
    // The two real entries come back in file order. The comment, blank and junk lines are not
    // entries.
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[1].address, "bob@example.test");
    EXPECT_EQ(entries[1].reason, "added by hand");
    EXPECT_EQ(entries[1].date, "2026-12-13");
}

TEST(DoNotSendList, MissingFileIsEmptyAndIsMadeWithItsFolders)
{
    CTempFolder folder;
    const std::string path = folder.Path() + "/a/b/do-not-send.txt";
    CDoNotSendList list;
    std::string failure;
    // A missing file loads as an empty list. Save then creates a/b and, with no file to copy from,
    // ends lines with LF.
    ASSERT_TRUE(list.Load(path, failure));
    EXPECT_TRUE(list.Empty());
    ASSERT_TRUE(list.Add("x@y.test", "r", kDay));
    ASSERT_TRUE(list.Save(failure)) << failure;
    EXPECT_EQ(ReadFile(path), "x@y.test\tr\t2026-12-13\n");
}

TEST(DoNotSendList, UnreadableListAndBadAddresses)
{
    CTempFolder folder;
    CDoNotSendList list;
    std::string failure;
    // Loading a folder fails and must fill in a failure message.
    EXPECT_FALSE(list.Load(folder.Path(), failure));   // a folder
    EXPECT_NE(failure, "");
    // Rejected: empty, no local part, no domain, a space, angle brackets, an appended SMTP
    // command, and no '@'.
    for (const char* bad : {"", "@x.test", "x@", "a b@x.test", "<a@x.test>", "a@x.test\r\nRCPT TO:<b@x.test>", "plain"})
        EXPECT_FALSE(CDoNotSendList::AcceptableAddress(bad)) << bad;
}

class SkipTest : public ::testing::Test {
protected:
    // Every recipient of the message's source from `from` on: address and the row's first cell.
    std::vector<std::string> Read(const CMailMessage& message, std::size_t from = 0)
    {
        const auto source = RecipientsOf(message);
        std::vector<std::string> all;
        CRecipient recipient;
        std::string failure;
        // An empty failure after Next returns false means the source ended, not that it broke.
        EXPECT_TRUE(source->Seek(from, failure)) << failure;
        while (source->Next(recipient, failure))
            all.push_back(recipient.address + (recipient.row.empty() ? "" : "=" + recipient.row[0]));
        EXPECT_EQ(failure, "");
        return all;
    }

    CTempFolder folder;
    CRecordingUserInterface ui;
};

TEST_F(SkipTest, EveryRecipientKeepsItsOwnRowWhetherHeldOrStreamed)
{
    // 3000 rows (past the stream's checkpoints); every 7th listed, in capitals.
    std::string table = "Delimiter=;\r\nName;Email\r\n";
    std::vector<std::string> expected;
    // Rows with i % 7 == 3 are skipped; that is 429 of the 3000 (3, 10, ... 2999), so expected
    // holds 2571.
    for (int i = 0; i < 3000; ++i) {
        const std::string address = "u" + std::to_string(i) + "@x.test";
        table += "N" + std::to_string(i) + ";" + address + "\r\n";
        if (i % 7 != 3)
            expected.push_back(address + "=N" + std::to_string(i));
    }
    const std::string path = folder.Write("t.csv", table);
    // u<N>@x.test with N % 7 == 3, in any letter case.
    auto listed = [](std::string_view address) {
        if (address.size() < 2 || (address[0] != 'u' && address[0] != 'U') || !std::isdigit(address[1]))
            return false;
        return std::stoi(std::string(address.substr(1))) % 7 == 3;
    };
    for (bool streamed : {true, false}) {
        SCOPED_TRACE(streamed ? "streamed" : "held");
        CMailMessage message;
        // Every personalized copy goes to the Cc and Bcc too: a listed one is taken out of them.
        message.cc = "Ann <u3@x.test>, keep@x.test;U10@X.TEST";
        message.bcc = "u17@x.test";
        ASSERT_TRUE(streamed ? ExpandRecipientsStreamed(message, path, 1, ui) : ExpandRecipients(message, path, 1, ui));
        ASSERT_EQ(message.recipientStream != nullptr, streamed);
        std::vector<std::string> skipped;
        std::string failure;
        ASSERT_TRUE(SkipRecipients(message, listed, skipped, failure)) << failure;
        // 429 table rows plus u3 and U10 from the Cc and u17 from the Bcc gives 432. Table skips
        // come first, then Cc, then Bcc.
        ASSERT_EQ(skipped.size(), 3000u - expected.size() + 3);
        EXPECT_EQ(skipped.front(), "u3@x.test");
        EXPECT_EQ(skipped[skipped.size() - 3], "u3@x.test");
        EXPECT_EQ(skipped.back(), "u17@x.test");
        // A removed Cc entry takes its display name and separator with it.
        EXPECT_EQ(message.cc, "keep@x.test");
        EXPECT_EQ(message.bcc, "");
        const auto source = RecipientsOf(message);
        EXPECT_EQ(source->Count(), expected.size());
        EXPECT_EQ(source->First().address, "u0@x.test");
        EXPECT_EQ(Read(message), expected);
        // A resumed or parallel run reaches any recipient by its number.
        for (std::size_t from : {std::size_t{1}, std::size_t{2}, std::size_t{1500}, expected.size() - 1}) {
            const std::vector<std::string> rest = Read(message, from);
            ASSERT_FALSE(rest.empty());
            EXPECT_EQ(rest.front(), expected[from]) << from;
            EXPECT_EQ(rest.size(), expected.size() - from);
        }
    }
}

TEST_F(SkipTest, PlainListLosesOnlyTheListedAndTheirNames)
{
    CMailMessage message;
    ASSERT_TRUE(ExpandRecipients(message, "Ann <ann@x.test>, Bob <BOB@x.test>; Cy <cy@x.test>", 1, ui));
    std::vector<std::string> skipped;
    std::string failure;
    // The match here is exact, so the test passes only because the address is compared as written.
    ASSERT_TRUE(SkipRecipients(message, [](std::string_view a) { return a == "BOB@x.test"; }, skipped, failure));
    EXPECT_EQ(skipped, std::vector<std::string>{"BOB@x.test"});
    // Names stay paired with their addresses: Bob's name goes out with his address.
    EXPECT_EQ(message.recipientAddresses, (std::vector<std::string>{"ann@x.test", "cy@x.test"}));
    EXPECT_EQ(message.recipientNames, (std::vector<std::string>{"Ann", "Cy"}));
}

} // namespace
