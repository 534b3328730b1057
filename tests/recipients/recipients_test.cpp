// Recipient entries, separators, duplicates and the expansion of a To text, a plain list file or
// a delimited table into the recipients of a run.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "fixtures.h"
#include "recipients/recipient_table.h"
#include "recipients/recipients.h"
#include "platform/text_finder.h"

namespace {

using namespace std::string_literals;
using Strings = std::vector<std::string>;

// ---- ParseAddress -------------------------------------------------------------------------------

struct ParseCase {
    const char* name;
    std::string entry;
    // ParseAddress's result: 1 when the entry is accepted, 0 when it is refused.
    int accepted;
    std::string address;
    // What ParseAddress leaves in the entry, the trimmed display name, because the entry is an
    // in/out argument.
    std::string displayName;
};

// With angle brackets, the address is the trimmed text between the last '<' before the first '>'
// and that '>', the name is the text before, and anything after '>' is dropped. Without brackets,
// the address is the blank-delimited word holding '@'. An address is accepted only with a '.'
// after the '@'. The rejected "no at" cases still return the word, while a missing '>' returns an
// empty address but keeps the name. A CR, LF or NUL anywhere makes both outputs empty.
const ParseCase kParseCases[] = {
    {"bare address", "ann@example.com", 1, "ann@example.com", ""},
    {"name and brackets", "Ann Lee <ann@example.com>", 1, "ann@example.com", "Ann Lee"},
    {"blanks trimmed", "  Ann Lee  <  ann@example.com >  ", 1, "ann@example.com", "Ann Lee"},
    {"line end around entry is white space", "ann@example.com\r\n", 1, "ann@example.com", ""},
    {"no closing bracket", "Ann <ann@example.com", 0, "", "Ann"},
    {"text after the closing bracket dropped", "<ann@example.com> (work)", 1, "ann@example.com", ""},
    {"word before address cut at blank", "mail ann@example.com", 1, "ann@example.com", ""},
    {"word after address cut at blank", "ann@example.com (Ann)", 1, "ann@example.com", ""},
    {"tab is a blank", "x\tann@example.com\ty", 1, "ann@example.com", ""},
    {"second bracket cut", "Ann <x <ann@example.com>", 1, "ann@example.com", "Ann"},
    {"no at", "ann.example.com", 0, "ann.example.com", ""},
    {"only dot before at", "ann.lee@example", 0, "ann.lee@example", ""},
    {"dot both sides", "ann.lee@mail.example", 1, "ann.lee@mail.example", ""},
    {"empty entry", "", 0, "", ""},
    {"blank entry", "   ", 0, "", ""},
    // No entry may smuggle a line break into an SMTP command or a header line.
    {"LF inside address", "<ann@example.com\nRCPT TO:<eve@example.com>", 0, "", ""},
    {"CR inside address", "ann@example.com\rX@example.com", 0, "", ""},
    {"CR LF inside name", "Ann\r\nBcc: eve@example.com <ann@example.com>", 0, "", ""},
    {"NUL inside address", "ann@exa\0mple.com"s, 0, "", ""},
    {"NUL inside name", "A\0nn <ann@example.com>"s, 0, "", ""},
};

TEST(ParseAddress, Cases)
{
    for (const ParseCase& c : kParseCases) {
        std::string entry = c.entry;
        // Preset so the check proves every outcome overwrites the address.
        std::string address = "stale";
        EXPECT_EQ(ParseAddress(entry, address), c.accepted) << c.name;
        EXPECT_EQ(address, c.address) << c.name;
        EXPECT_EQ(entry, c.displayName) << c.name;
    }
}

// ---- FindUnescapedOneOf -------------------------------------------------------------------------

struct FindCase {
    const char* name;
    std::string text;
    int expected;
};

// FindUnescapedOneOf returns the position of the first character from the set that is not preceded
// by an odd-length run of backslashes, or −1 if there is none. In the last case the ';' at
// position 4 follows a single backslash, so the ',' at position 6 is found.
const FindCase kFindCases[] = {
    {"empty text", "", -1},
    {"none", "abc", -1},
    {"comma", "ab,c", 2},
    {"smallest of the set", "a;b,c", 1},
    {"position 0 never escaped", ",a", 0},
    {"one backslash escapes", R"(a\,b)", -1},
    {"two backslashes split", R"(a\\,b)", 3},
    {"three backslashes escape", R"(a\\\,b)", -1},
    {"escaped then unescaped", R"(a\,b;c)", 4},
    {"backslash run ends at other char", R"(\\x\;y,z)", 6},
};

TEST(FindUnescapedOneOf, Cases)
{
    for (const FindCase& c : kFindCases)
        EXPECT_EQ(FindUnescapedOneOf(c.text, ",;"), c.expected) << c.name;
}

// ---- AddRecipients ------------------------------------------------------------------------------

struct AddCase {
    const char* name;
    // The display names for these are empty and are built alongside them in the test.
    Strings present; // addresses already in the list, with empty names
    std::string text;
    // Nonzero drops any entry whose address is already in the list, ignoring ASCII case.
    int discardDuplicates;
    // Count AddRecipients returns: the entries actually appended, not those parsed.
    int appended;
    Strings addresses;
    Strings names;
};

const AddCase kAddCases[] = {
    {"semicolon and comma", {}, "a@x.com; b@y.com, c@z.com", 1, 3,
     {"a@x.com", "b@y.com", "c@z.com"}, {"", "", ""}},
    {"case folded duplicate dropped, first kept", {}, "Ann@X.com, ann@x.COM", 1, 1, {"Ann@X.com"}, {""}},
    {"duplicates kept when not discarding", {}, "Ann@X.com, ann@x.COM", 0, 2,
     {"Ann@X.com", "ann@x.COM"}, {"", ""}},
    {"duplicate of an address already present", {"A@x.com"}, "a@X.com; b@x.com", 1, 1,
     {"A@x.com", "b@x.com"}, {"", ""}},
    {"only the address decides a duplicate", {}, "Ann <a@x.com>, Bob <a@x.com>", 1, 1, {"a@x.com"}, {"Ann"}},
    {"escaped comma stays in the name", {}, R"(Doe\, John <j@x.com>, k@x.com)", 1, 2,
     {"j@x.com", "k@x.com"}, {R"(Doe\, John)", ""}},
    {"double backslash splits", {}, R"(Doe\\, John <j@x.com>)", 1, 1, {"j@x.com"}, {"John"}},
    {"empty entries skipped", {}, ",,;a@x.com;;", 1, 1, {"a@x.com"}, {""}},
    {"refused entries skipped", {}, "nobody, a@x.com, b@local", 1, 1, {"a@x.com"}, {""}},
    {"injected line refused alone", {}, "a@x.com,\r\nb@x.com\r\nDATA", 1, 1, {"a@x.com"}, {""}},
};

TEST(AddRecipients, Cases)
{
    for (const AddCase& c : kAddCases) {
        Strings addresses = c.present;
        // Names are sized to the addresses already present, so the two vectors stay parallel by
        // index.
        Strings names(c.present.size());
        EXPECT_EQ(AddRecipients(c.text, names, addresses, c.discardDuplicates), c.appended) << c.name;
        EXPECT_EQ(addresses, c.addresses) << c.name;
        EXPECT_EQ(names, c.names) << c.name;
    }
}

TEST(AddUniqueAddress, FoldsAsciiCaseOnly)
{
    Strings addresses{"Ann@Example.com"};
    // Returns 0 and appends nothing, because the address matches the first one once ASCII case is
    // ignored.
    EXPECT_EQ(AddUniqueAddress(addresses, "ann@example.COM"), 0);
    EXPECT_EQ(AddUniqueAddress(addresses, "\xC9ve@example.com"), 1);
    // 0xC9 and 0xE9 differ by the same bit as ASCII case pairs, yet they count as different
    // addresses.
    EXPECT_EQ(AddUniqueAddress(addresses, "\xE9ve@example.com"), 1); // Latin-1 letters are not folded
    EXPECT_EQ(addresses, (Strings{"Ann@Example.com", "\xC9ve@example.com", "\xE9ve@example.com"}));
}

// ---- FormatRecipient and ReplaceAll -------------------------------------------------------------

TEST(FormatRecipient, NameAndBrackets)
{
    CMailMessage m;
    // The third name begins with a blank and a tab, which FormatRecipient trims.
    m.recipientNames = {"Ann Lee", "", " \tBob"};
    m.recipientAddresses = {"ann@x.com", "b@x.com", "bob@x.com"};
    std::string out = "stale";
    // out is overwritten with "name <address>", or just "<address>" when the name is empty.
    FormatRecipient(m, out, 0);
    EXPECT_EQ(out, "Ann Lee <ann@x.com>");
    FormatRecipient(m, out, 1);
    EXPECT_EQ(out, "<b@x.com>");
    FormatRecipient(m, out, 2);
    EXPECT_EQ(out, "Bob <bob@x.com>");
    // An index past the end, or a negative one, empties out instead of leaving its old text.
    FormatRecipient(m, out, 3);
    EXPECT_EQ(out, "");
    FormatRecipient(m, out, -1);
    EXPECT_EQ(out, "");
}

struct ReplaceCase {
    const char* name;
    std::string target, search, replacement, expected;
};

// 41 bytes: forty 'a' then 'b'. Matching it inside runs of 'a' needs a search that does not stop
// at the first partial match.
const std::string kLongNeedle = std::string(40, 'a') + "b";

// Matches are found left to right without overlap, and inserted text is never searched again. In
// the long case the first match starts at offset 100, where the needle's forty 'a' begin just
// before its 'b'. That leaves the first hundred 'a', then "X", the lone "a" and a second "X".
const ReplaceCase kReplaceCases[] = {
    {"every occurrence", "Dear Name, Name", "Name", "Ann", "Dear Ann, Ann"},
    {"inserted text not rescanned", "aa", "a", "aa", "aaaa"},
    {"left to right without overlap", "aaa", "aa", "b", "ba"},
    {"case-sensitive", "name Name NAME", "Name", "X", "name X NAME"},
    {"none found", "abc", "x", "y", "abc"},
    {"empty search changes nothing", "abc", "", "y", "abc"},
    {"empty replacement removes", "a-b-c", "-", "", "abc"},
    {"long search text", std::string(100, 'a') + kLongNeedle + "a" + kLongNeedle, kLongNeedle, "X",
     std::string(100, 'a') + "XaX"},
    {"bytes above 127 and NUL", "\xE9t\xE9\0x"s, "\0"s, "-", "\xE9t\xE9-x"},
};

TEST(ReplaceAll, Cases)
{
    for (const ReplaceCase& c : kReplaceCases) {
        std::string target = c.target;
        ReplaceAll(target, c.search, c.replacement);
        EXPECT_EQ(target, c.expected) << c.name;
    }
}

TEST(ReplaceAll, SearchAndReplacementMayViewIntoTarget)
{
    std::string target = "abcXabc";
    // The search is "abc" and the replacement "X", both viewing target's own bytes. "XXX" is only
    // reached if both keep the values they had before the first replacement rewrites the memory
    // they point into.
    ReplaceAll(target, std::string_view(target).substr(0, 3), std::string_view(target).substr(3, 1));
    EXPECT_EQ(target, "XXX");
}

// ---- ExpandRecipients ---------------------------------------------------------------------------

class ExpandRecipientsTest : public ::testing::Test {
protected:
    // Expands `input` into `message` with duplicates discarded unless told otherwise.
    int Expand(const std::string& input, int discardDuplicates = 1)
    {
        // ui records every message shown to the user, so tests can check that none or exactly one
        // appeared.
        return ExpandRecipients(message, input, discardDuplicates, ui);
    }
    std::string WriteFile(const std::string& name, const std::string& bytes) { return folder.Write(name, bytes); }

    // Fresh for each test: temp folder, recorded messages and a default message.
    CTempFolder folder;
    CRecordingUserInterface ui;
    CMailMessage message;
};

TEST_F(ExpandRecipientsTest, ToTextWithCcAndBcc)
{
    message.cc = "Carol <carol@x.com>, A@X.COM";
    message.bcc = "dave@x.com; carol@x.com";
    EXPECT_EQ(Expand("Ann <a@x.com>; b@x.com"), 1);
    // The raw input is stored unchanged in recipientInput.
    EXPECT_EQ(message.recipientInput, "Ann <a@x.com>; b@x.com");
    EXPECT_EQ(message.recipientAddresses, (Strings{"a@x.com", "b@x.com", "carol@x.com", "dave@x.com"}));
    EXPECT_EQ(message.recipientNames, (Strings{"Ann", "", "Carol", ""}));
    EXPECT_TRUE(ui.messages.empty());
}

// With no accepted To address, nothing is added from cc or bcc either, and the result is 0.
TEST_F(ExpandRecipientsTest, NothingAcceptableLeavesCcAndBccOut)
{
    message.cc = "carol@x.com";
    message.bcc = "dave@x.com";
    EXPECT_EQ(Expand("nobody; ,"), 0);
    EXPECT_TRUE(message.recipientAddresses.empty());
    EXPECT_TRUE(message.recipientNames.empty());
}

// Each expansion starts by clearing the earlier addresses, names and table.
TEST_F(ExpandRecipientsTest, ListsStartEmptyOnEveryExpansion)
{
    message.recipientAddresses = {"old@x.com"};
    message.recipientNames = {"Old"};
    message.recipientTable.rows = {{"email"}, {"old@x.com"}};
    EXPECT_EQ(Expand("new@x.com"), 1);
    EXPECT_EQ(message.recipientAddresses, Strings{"new@x.com"});
    EXPECT_TRUE(message.recipientTable.rows.empty());
}

// Neither an absolute path to a missing file nor a name holding a backslash yields anything, and
// no message is shown. Cc is not added.
TEST_F(ExpandRecipientsTest, MissingFileGivesNothingAndNoMessage)
{
    message.cc = "carol@x.com";
    EXPECT_EQ(Expand(folder.path + "/absent.txt"), 0);
    EXPECT_EQ(Expand("relative\\absent.txt"), 0);
    EXPECT_TRUE(message.recipientAddresses.empty());
    EXPECT_TRUE(ui.messages.empty());
}

TEST_F(ExpandRecipientsTest, PlainList)
{
    const std::string path = WriteFile("list.txt", "Ann <a@x.com>; b@x.com\r\n"
                                                   "\r\n"
                                                   "Doe\\, John <j@x.com>, B@X.com\n"
                                                   "not an address\n"
                                                   "last@x.com");
    message.cc = "carol@x.com, a@x.com";
    EXPECT_EQ(Expand(path), 1);
    EXPECT_EQ(message.recipientAddresses, (Strings{"a@x.com", "b@x.com", "j@x.com", "last@x.com", "carol@x.com"}));
    EXPECT_EQ(message.recipientNames, (Strings{"Ann", "", "Doe\\, John", "", ""}));
    EXPECT_TRUE(message.recipientTable.rows.empty());
    EXPECT_TRUE(ui.messages.empty());
}

TEST_F(ExpandRecipientsTest, PlainListKeepsDuplicatesWhenAsked)
{
    // With discarding off, addresses differing only in case are both kept.
    const std::string path = WriteFile("list.txt", "a@x.com\nA@x.com\n");
    EXPECT_EQ(Expand(path, 0), 1);
    EXPECT_EQ(message.recipientAddresses, (Strings{"a@x.com", "A@x.com"}));
}

TEST_F(ExpandRecipientsTest, ByteOrderMarkSkippedInPlainList)
{
    const std::string path = WriteFile("bom.txt", "\xEF\xBB\xBF<first@x.com>\nsecond@x.com\n");
    EXPECT_EQ(Expand(path), 1);
    EXPECT_EQ(message.recipientAddresses, (Strings{"first@x.com", "second@x.com"}));
    EXPECT_EQ(message.recipientNames, (Strings{"", ""}));
}

// Files that are not lists of addresses: expansion ends cleanly with what is valid.
struct BadFileCase {
    const char* name;
    std::string bytes;
    Strings addresses;
};

// 4096 bytes from a fixed-seed linear congruential step, so every run produces the same junk.
std::string BinaryJunk()
{
    std::string junk;
    unsigned state = 12345;
    for (int i = 0; i < 4096; ++i) {
        state = state * 1103515245u + 12345u;
        // The cast to char keeps bits 16 to 23 of the state.
        const char c = static_cast<char>(state >> 16);
        // Replacing '@' makes sure no valid address can form by chance, so the expected addresses
        // stay fixed.
        junk.push_back(c == '@' ? '#' : c); // no address can form by chance
    }
    return junk;
}

// With no LF, the CR-only file is one line holding CR bytes, so its entries are refused. A first
// line holding a NUL is refused, and "Delimiter=;" alone is no table and holds no '@', so it
// yields nothing.
const BadFileCase kBadFiles[] = {
    {"empty file", "", {}},
    {"byte order mark only", "\xEF\xBB\xBF", {}},
    {"blank lines", "\n\r\n  \n", {}},
    // A CR alone does not end a line, and an entry holding one is refused.
    {"CR-only line ends", "a@x.com\rb@x.com\r", {}},
    {"binary junk then a valid line", BinaryJunk() + "\nok@x.com\n", {"ok@x.com"}},
    {"NUL bytes inside entries", "a@x\0.com\nb@x.com\n\0\n"s, {"b@x.com"}},
    {"ten megabyte line then a valid line", std::string(10 << 20, 'x') + "@\nok@x.com\n", {"ok@x.com"}},
    {"delimiter line alone", "Delimiter=;\n", {}},
};

TEST_F(ExpandRecipientsTest, BadPlainFiles)
{
    for (const BadFileCase& c : kBadFiles) {
        const std::string path = WriteFile("bad.txt", c.bytes);
        // Expand returns 1 exactly when at least one address was accepted.
        EXPECT_EQ(Expand(path), c.addresses.empty() ? 0 : 1) << c.name;
        EXPECT_EQ(message.recipientAddresses, c.addresses) << c.name;
        // Names must stay parallel to addresses even when entries are refused.
        EXPECT_EQ(message.recipientNames.size(), c.addresses.size()) << c.name;
        EXPECT_TRUE(ui.messages.empty()) << c.name;
    }
}

TEST_F(ExpandRecipientsTest, TenMegabyteLineOfAddresses)
{
    std::string line;
    int count = 0;
    // Appends numbered addresses until the line reaches 10 MiB, counting them so the exact number
    // can be checked.
    while (line.size() < (10u << 20))
        line += "user" + std::to_string(count++) + "@example.com,";
    const std::string path = WriteFile("long.txt", line);
    EXPECT_EQ(Expand(path), 1);
    // Every entry of the single huge line must be kept, in order.
    ASSERT_EQ(message.recipientAddresses.size(), static_cast<std::size_t>(count));
    EXPECT_EQ(message.recipientAddresses.front(), "user0@example.com");
    EXPECT_EQ(message.recipientAddresses.back(), "user" + std::to_string(count - 1) + "@example.com");
}

// A folder yields the denied message and a result of 0, and cc is left out.
TEST_F(ExpandRecipientsTest, FolderIsAFileError)
{
    const std::string path = folder.path + "/sub";
    ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
    message.cc = "carol@x.com";
    EXPECT_EQ(Expand(path), 0);
    EXPECT_EQ(ui.messages, Strings{"Access to " + path + " was denied."});
    EXPECT_TRUE(message.recipientAddresses.empty());
}

// The test would hang if expansion opened the FIFO for reading. Getting the message back shows it
// is refused first, with a different message from the denied one.
TEST_F(ExpandRecipientsTest, FifoIsAFileErrorWithoutWaiting)
{
    const std::string path = folder.path + "/pipe";
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    EXPECT_EQ(Expand(path), 0);
    EXPECT_EQ(ui.messages, Strings{"An unexpected error occurred while accessing " + path + "."});
}

// Permissions do not stop root, so the check runs in a child that gives up root first.
TEST_F(ExpandRecipientsTest, UnreadableFileIsAFileError)
{
    // Lets the unprivileged child enter the folder, so the file's own mode 0 is what refuses the
    // read.
    ASSERT_EQ(::chmod(folder.path.c_str(), 0755), 0);
    const std::string path = WriteFile("secret.txt", "a@x.com\n");
    ASSERT_EQ(::chmod(path.c_str(), 0), 0);
    const std::string expected = "Access to " + path + " was denied.";

    // The expectations run in the child and are reported through its exit code, since a failing
    // gtest check there would not reach the parent's results.
    const pid_t child = ::fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        // The group is given up before the user, because after setuid a non-root process may no
        // longer change its group.
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0))
            ::_exit(3);
        CRecordingUserInterface childUi;
        CMailMessage m;
        // The child uses its own interface and message, independent of the fixture's members.
        const int result = ExpandRecipients(m, path, 1, childUi);
        ::_exit(result == 0 && childUi.messages == Strings{expected} ? 0 : 1);
    }
    // WIFEXITED rules out a crash. Then the exit code is read as described in the failure message.
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: wrong result or message; 3: could not give up root";
}

// ---- ExpandRecipients with a table --------------------------------------------------------------

TEST_F(ExpandRecipientsTest, TableRowsWithoutRecipientAreDropped)
{
    // Rows whose e-mail cell gives no new accepted address are dropped from the table: Empty has
    // an empty cell, Bad holds no address, Again repeats Ann's address in another case, and Short
    // lacks the column. Cc and bcc are not added for a table.
    const std::string path = WriteFile("table.csv", "Delimiter=;\r\n"
                                                    "Name;E-Mail Address;City=Paris\r\n"
                                                    "Ann;Ann Lee <ann@x.com>;Rome\r\n"
                                                    "Empty;;Oslo\r\n"
                                                    "Bad;not-an-address;Bern\r\n"
                                                    "Again;ANN@x.com;Lima\r\n"
                                                    "Short\r\n"
                                                    "Bob;bob@x.com\r\n");
    message.cc = "carol@x.com";
    message.bcc = "dave@x.com";
    EXPECT_EQ(Expand(path), 1);
    EXPECT_EQ(message.recipientAddresses, (Strings{"ann@x.com", "bob@x.com"}));
    EXPECT_EQ(message.recipientNames, (Strings{"Ann Lee", ""}));
    // The header is kept as the first row; only the surviving data rows follow.
    const std::vector<Strings> rows{{"Name", "E-Mail Address", "City=Paris"},
                                    {"Ann", "Ann Lee <ann@x.com>", "Rome"},
                                    {"Bob", "bob@x.com"}};
    EXPECT_EQ(message.recipientTable.rows, rows);
    EXPECT_EQ(message.recipientTable.delimiter, ";");

    std::string text = "Hello Name from City";
    // Index 1 is the second kept data row, Bob's. His row has no City cell, so the default Paris
    // is used.
    SubstituteRow(message.recipientTable, text, 1);
    EXPECT_EQ(text, "Hello Bob from Paris");
}

TEST_F(ExpandRecipientsTest, TableKeepsRepeatedAddressWhenNotDiscarding)
{
    // With discarding off, both rows survive, giving the header plus two data rows.
    const std::string path = WriteFile("table.csv", "Delimiter=,\nemail,n\na@x.com,1\nA@x.com,2\n");
    EXPECT_EQ(Expand(path, 0), 1);
    EXPECT_EQ(message.recipientAddresses, (Strings{"a@x.com", "A@x.com"}));
    EXPECT_EQ(message.recipientTable.rows.size(), 3u);
}

// A row stands for one recipient: the first accepted entry of a cell gets the row.
TEST_F(ExpandRecipientsTest, TableCellWithSeveralAddresses)
{
    const std::string path = WriteFile("table.txt", "Delimiter=\\t\n"
                                                    "Name\tEmail\n"
                                                    "Pair\t\"a@x.com, b@x.com\"\n"
                                                    "Known first\ta@x.com; c@x.com; d@x.com\n"
                                                    "None new\tbad; A@X.COM\n"
                                                    "Dee\td@x.com\n");
    EXPECT_EQ(Expand(path), 1);
    EXPECT_EQ(message.recipientTable.delimiter, "\t");
    EXPECT_EQ(message.recipientAddresses, (Strings{"a@x.com", "c@x.com", "d@x.com"}));
    ASSERT_EQ(message.recipientTable.rows.size(), 4u);
    EXPECT_EQ(message.recipientTable.rows[1][0], "Pair");
    EXPECT_EQ(message.recipientTable.rows[2][0], "Known first");
    EXPECT_EQ(message.recipientTable.rows[3][0], "Dee");
}

// Without a column the expansion accepts as e-mail, no address results. The header row stays, and
// cc is not added.
TEST_F(ExpandRecipientsTest, TableWithoutEmailColumnGivesNothing)
{
    const std::string path = WriteFile("table.csv", "Delimiter=;\nName;Address\nAnn;ann@x.com\n");
    message.cc = "carol@x.com";
    EXPECT_EQ(Expand(path), 0);
    EXPECT_TRUE(message.recipientAddresses.empty());
    EXPECT_EQ(message.recipientTable.rows.size(), 1u);
}

TEST_F(ExpandRecipientsTest, TableWithByteOrderMark)
{
    const std::string path = WriteFile("table.csv", "\xEF\xBB\xBF" "Delimiter=;\nName;Email\nAnn;ann@x.com\n");
    message.cc = "carol@x.com";
    EXPECT_EQ(Expand(path), 1);
    // Because a table was read, cc stays out even though it holds a valid address.
    EXPECT_EQ(message.recipientAddresses, Strings{"ann@x.com"}); // a table: cc stays out
    EXPECT_EQ(message.recipientTable.rows.size(), 2u);
}

// Files that begin like a table but are none are read again as plain lists.
struct NotATableCase {
    const char* name;
    std::string bytes;
    Strings addresses;
};

const NotATableCase kNotATable[] = {
    {"header without data rows", "Delimiter=;\nann@x.com;bob@x.com\n\n", {"ann@x.com", "bob@x.com"}},
    {"empty delimiter", "Delimiter=\nName,Email\nAnn,ann@x.com\n", {"ann@x.com"}},
    {"empty header line", "Delimiter=;\n\nann@x.com\n", {"ann@x.com"}},
    {"no delimiter line", "Name;Email\nAnn;ann@x.com\n", {"ann@x.com"}},
};

TEST_F(ExpandRecipientsTest, NotATableIsAPlainList)
{
    for (const NotATableCase& c : kNotATable) {
        const std::string path = WriteFile("list.txt", c.bytes);
        message.cc = "carol@x.com";
        Strings expected = c.addresses;
        // Read as a plain list, the file lets cc join after its own addresses.
        expected.push_back("carol@x.com"); // no table, so cc joins
        EXPECT_EQ(Expand(path), 1) << c.name;
        EXPECT_EQ(message.recipientAddresses, expected) << c.name;
        EXPECT_TRUE(message.recipientTable.rows.empty()) << c.name;
    }
}

TEST_F(ExpandRecipientsTest, ExpandingTwiceDoesNotStackTables)
{
    const std::string first = WriteFile("first.csv", "Delimiter=;\nName;Email\nAnn;ann@x.com\n");
    const std::string second = WriteFile("second.csv", "Delimiter=,\nEmail,Name\nbob@x.com,Bob\n");
    EXPECT_EQ(Expand(first), 1);
    EXPECT_EQ(Expand(second), 1);
    // The second expansion replaces the first table's addresses, rows and delimiter rather than
    // adding to them.
    EXPECT_EQ(message.recipientAddresses, Strings{"bob@x.com"});
    EXPECT_EQ(message.recipientTable.rows, (std::vector<Strings>{{"Email", "Name"}, {"bob@x.com", "Bob"}}));
    EXPECT_EQ(message.recipientTable.delimiter, ",");
}

TEST_F(ExpandRecipientsTest, ExampleTableFixture)
{
    // QUILLET_TEST_DATA is the build-provided folder holding the test data.
    const std::string path = std::string(QUILLET_TEST_DATA) + "/recipients/data/members.csv";
    EXPECT_EQ(Expand(path), 1);
    EXPECT_EQ(message.recipientAddresses, (Strings{"ann.lee@example.com", "bo@example.org", "cy@example.net"}));
    EXPECT_EQ(message.recipientNames, (Strings{"Ann Lee", "", ""}));
    ASSERT_EQ(message.recipientTable.rows.size(), 4u);
    std::string text = "Dear Title Name, your fee is Fee.";
    // Index 0 uses the first kept data row; the expected text depends on that fixture's columns.
    SubstituteRow(message.recipientTable, text, 0);
    EXPECT_EQ(text, "Dear Dr Lee, your fee is 10, 20.");
    text = "Dear Title Name, your fee is Fee.";
    SubstituteRow(message.recipientTable, text, 2);
    EXPECT_EQ(text, "Dear Friend Cy, your fee is none.");
}

} // namespace
