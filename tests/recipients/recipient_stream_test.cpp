// A recipient table read as the run goes: the same recipients, names, rows and order as the table
// expanded whole, whichever duplicate is discarded; any recipient reached again by number; a file
// that changed since it was counted refused; and the exact set that tells duplicates apart.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <tuple>
#include <vector>

#include "fixtures.h"
#include "platform/text.h"
#include "recipients/address_set.h"
#include "recipients/recipient_stream.h"
#include "recipients/recipients.h"

namespace {

using Recipients = std::vector<std::tuple<std::string, std::string, std::vector<std::string>>>;

// Every recipient a message's source gives, in order.
Recipients ReadAll(const CMailMessage& message)
{
    const auto source = RecipientsOf(message);
    Recipients all;
    CRecipient recipient;
    std::string failure;
    EXPECT_TRUE(source->Seek(0, failure)) << failure;
    while (source->Next(recipient, failure))
        all.emplace_back(recipient.address, recipient.name, recipient.row);
    EXPECT_EQ(failure, "");
    EXPECT_EQ(all.size(), source->Count());
    return all;
}

// A generated table of `rows` rows: every seventh repeats an earlier address in capitals, every
// eleventh has no usable address, and some cells hold a known address before a new one.
std::string LargeTable(int rows)
{
    std::string table = "Delimiter=;\r\nFirstName;Email;City=Paris\r\n";
    for (int i = 0; i < rows; ++i) {
        std::string address = "user" + std::to_string(i) + "@x.test";
        if (i % 7 == 6)
            address = "USER" + std::to_string(i / 2) + "@X.TEST";
        else if (i % 11 == 10)
            address = "nobody";
        else if (i % 13 == 12)
            address = "user0@x.test, Name " + std::to_string(i) + " <late" + std::to_string(i) + "@x.test>";
        table += "N" + std::to_string(i) + ";" + address + (i % 5 ? ";C" + std::to_string(i) : "") + "\r\n";
        if (i % 100 == 50)
            table += "\r\n";
    }
    return table;
}

// ASCII text as UTF-16LE with its byte order mark, as spreadsheets write "Unicode text".
std::string Utf16(const std::string& ascii)
{
    std::string bytes = "\xFF\xFE";
    for (char c : ascii)
        bytes += std::string{c, '\0'};
    return bytes;
}

class RecipientStreamTest : public ::testing::Test {
protected:
    std::string WriteFile(const std::string& name, const std::string& bytes) { return folder.Write(name, bytes); }

    CTempFolder folder;
    CRecordingUserInterface ui;
};

struct CSameCase {
    const char* name;
    std::string bytes;
    bool streamed;   // read as it goes (a table), or held (anything else)
};

const CSameCase kSameCases[] = {
    {"rows without a recipient dropped, repeats in another case",
     "Delimiter=;\r\nName;E-Mail Address;City=Paris\r\nAnn;Ann Lee <ann@x.com>;Rome\r\nEmpty;;Oslo\r\n"
     "Bad;not-an-address;Bern\r\nAgain;ANN@x.com;Lima\r\nShort\r\nBob;bob@x.com\r\n",
     true},
    {"a cell's first new address takes the row",
     "Delimiter=\\t\nName\tEmail\nPair\t\"a@x.com, b@x.com\"\nKnown first\ta@x.com; c@x.com; d@x.com\n"
     "None new\tbad; A@X.COM\nDee\td@x.com\n",
     true},
    {"the same address twice in one cell", "Delimiter=,\nEmail,N\n\"a@x.com;A@x.com\",1\nA@X.com,2\nb@x.com,3", true},
    {"empty lines, no line end at the end, a separator of two",
     "DELIMITER=::\nEmail::N\n\na@x.com::1\n\n\nb@x.com::2", true},
    {"escaped separator stays in the name", "Delimiter=|\nEmail|N\nA\\, B <a@x.com>, c@x.com|1\n", true},
    {"byte order mark", "\xEF\xBB\xBF" "Delimiter=;\nName;Email\nAnn;ann@x.com\n", true},
    {"UTF-16 with its mark",
     Utf16("Delimiter=;\nName;Email\nAnn;ann@x.com\nAnn;ANN@x.com\n"),
     true},
    {"a generated table past several checkpoints", LargeTable(5000), true},
    {"header without data rows: a plain list", "Delimiter=;\nann@x.com;bob@x.com\n\n", false},
    {"empty delimiter: a plain list", "Delimiter=\nName,Email\nAnn,ann@x.com\n", false},
    {"a plain list", "ann@x.com, ANN@x.com\nbob@x.com\n", false},
};

TEST_F(RecipientStreamTest, SameRecipientsAsTheWholeTable)
{
    for (const CSameCase& c : kSameCases) {
        for (int discard : {1, 0}) {
            SCOPED_TRACE(std::string(c.name) + (discard ? ", duplicates discarded" : ", duplicates kept"));
            const std::string path = WriteFile("table.csv", c.bytes);
            CMailMessage held;
            CMailMessage streamed;
            held.cc = streamed.cc = "carol@x.com";
            ASSERT_EQ(ExpandRecipientsStreamed(streamed, path, discard, ui), ExpandRecipients(held, path, discard, ui));
            EXPECT_EQ(streamed.recipientStream != nullptr, c.streamed);
            if (c.streamed) {
                // Nothing of the table is held.
                EXPECT_TRUE(streamed.recipientAddresses.empty());
                EXPECT_TRUE(streamed.recipientTable.rows.empty());
            }
            const auto heldSource = RecipientsOf(held);
            const auto streamedSource = RecipientsOf(streamed);
            EXPECT_EQ(streamedSource->Personalized(), heldSource->Personalized());
            EXPECT_EQ(streamedSource->Header(), heldSource->Header());
            EXPECT_EQ(streamedSource->Delimiter(), heldSource->Delimiter());
            EXPECT_EQ(streamedSource->First().address, heldSource->First().address);
            EXPECT_EQ(streamedSource->First().row, heldSource->First().row);
            EXPECT_EQ(ReadAll(streamed), ReadAll(held));
            EXPECT_EQ(streamed.recipientInput, path);
        }
    }
    EXPECT_EQ(ui.messages, std::vector<std::string>());
}

TEST_F(RecipientStreamTest, TablesThatGiveNoRecipient)
{
    struct Case {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"no e-mail column", "Delimiter=;\nName;Address\nAnn;ann@x.com\n"},
        {"no acceptable address", "Delimiter=;\nName;Email\nAnn;ann\nBob;\n"},
    };
    for (const Case& c : cases) {
        CMailMessage message;
        message.cc = "carol@x.com";
        EXPECT_EQ(ExpandRecipientsStreamed(message, WriteFile("t.csv", c.bytes), 1, ui), 0) << c.name;
        EXPECT_EQ(RecipientsOf(message)->Count(), 0u) << c.name;
    }
}

// The window's preview and a resumed run reach recipients by number, forwards and back.
TEST_F(RecipientStreamTest, SeekReachesAnyRecipient)
{
    const std::string path = WriteFile("table.csv", LargeTable(5000));
    CMailMessage held;
    CMailMessage streamed;
    ASSERT_EQ(ExpandRecipients(held, path, 1, ui), 1);
    ASSERT_EQ(ExpandRecipientsStreamed(streamed, path, 1, ui), 1);
    const Recipients all = ReadAll(held);
    const auto source = RecipientsOf(streamed);
    ASSERT_GT(source->Count(), 3 * CRecipientStream::kCheckpointEvery);
    const std::size_t last = source->Count() - 1;
    for (std::size_t index : {std::size_t{3000}, std::size_t{17}, std::size_t{1023}, std::size_t{1024},
                              std::size_t{1025}, std::size_t{2047}, last, std::size_t{0}, std::size_t{2500}}) {
        std::string failure;
        CRecipient recipient;
        ASSERT_TRUE(source->Seek(index, failure)) << failure;
        ASSERT_TRUE(source->Next(recipient, failure)) << index << ": " << failure;
        EXPECT_EQ(std::make_tuple(recipient.address, recipient.name, recipient.row), all[index]) << index;
    }
    std::string failure;
    CRecipient recipient;
    ASSERT_TRUE(source->Seek(last + 1, failure));
    EXPECT_FALSE(source->Next(recipient, failure));
    EXPECT_EQ(failure, "");   // the end, not a failure
}

// A file edited after it was counted would send copies to recipients nobody counted, or to
// some twice: the stream says so instead of giving another file's rows.
TEST_F(RecipientStreamTest, FileChangedSinceCountedIsRefused)
{
    const std::string changedText = "has changed since its recipients were counted";
    const std::string table = LargeTable(5000);
    struct Case {
        const char* name;
        std::size_t readFirst;   // recipients read before the change
        std::string now;         // what the file holds then
    } cases[] = {
        {"a row added before the run", 0, table + "Zed;zed@x.test\r\n"},
        {"rows cut while the run reads", 10, table.substr(0, table.size() / 2)},
        {"emptied while the run reads", 10, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = WriteFile("table.csv", table);
        CMailMessage message;
        ASSERT_EQ(ExpandRecipientsStreamed(message, path, 1, ui), 1);
        const auto source = RecipientsOf(message);
        std::string failure;
        CRecipient recipient;
        ASSERT_TRUE(source->Seek(0, failure));
        for (std::size_t i = 0; i < c.readFirst; ++i)
            ASSERT_TRUE(source->Next(recipient, failure));
        ASSERT_EQ(::truncate(path.c_str(), 0), 0);
        folder.Write("table.csv", c.now);   // the same file, rewritten in place
        std::size_t read = c.readFirst;
        bool going = c.readFirst > 0 || source->Seek(0, failure);
        while (going && source->Next(recipient, failure))
            ++read;
        EXPECT_LT(read, source->Count());
        EXPECT_NE(failure.find(changedText), std::string::npos) << failure;
        // Going back to a checkpoint sees it too.
        EXPECT_FALSE(source->Seek(0, failure));
        EXPECT_EQ(failure, FillText(kTextRecipientsChanged, path));
    }
}

// Replaced under its name (an editor's save), the counted file is still the one open: the run
// goes on with the recipients it counted.
TEST_F(RecipientStreamTest, FileReplacedUnderItsNameKeepsTheCountedOne)
{
    const std::string path = WriteFile("table.csv", "Delimiter=;\nEmail\na@x.com\nb@x.com\n");
    CMailMessage message;
    ASSERT_EQ(ExpandRecipientsStreamed(message, path, 1, ui), 1);
    const std::string other = WriteFile("other.csv", "Delimiter=;\nEmail\nz@x.com\n");
    ASSERT_EQ(::rename(other.c_str(), path.c_str()), 0);
    EXPECT_EQ(ReadAll(message), (Recipients{{"a@x.com", "", {"a@x.com"}}, {"b@x.com", "", {"b@x.com"}}}));
}

TEST(FoldedAddressSet, ExactAndCaseFolded)
{
    CFoldedAddressSet set;
    using Added = CFoldedAddressSet::Added;
    const std::string huge = std::string(3 << 20, 'h') + "@x.test";   // spans several blocks
    struct Case {
        std::string address;
        Added added;
    } cases[] = {
        {"ann@x.test", Added::New}, {"ANN@X.Test", Added::Present}, {"ann@x.tes", Added::New},
        {"ann@x.testt", Added::New}, {"\xC4nn@x.test", Added::New}, {"\xE4nn@x.test", Added::New},
        {huge, Added::New}, {"after@x.test", Added::New}, {huge, Added::Present}, {"AFTER@x.test", Added::Present},
        {std::string(200, 'l') + "@x.test", Added::New}, {std::string(200, 'L') + "@x.test", Added::Present},
    };
    for (const Case& c : cases)
        EXPECT_EQ(set.Add(c.address), c.added) << c.address.substr(0, 40);
    // Enough to grow the table many times: every address is still told from the others.
    for (int round = 0; round < 2; ++round)
        for (int i = 0; i < 200000; ++i)
            ASSERT_EQ(set.Add("m" + std::to_string(i) + (round ? "@X.TEST" : "@x.test")),
                      round ? Added::Present : Added::New)
                << i;
    EXPECT_EQ(set.Size(), 200008u);
}

}  // namespace
