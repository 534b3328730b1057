// Reading recipient files: lines, field splitting, delimited tables, and row substitution.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include "fixtures.h"
#include "recipients/recipient_table.h"

namespace {

using namespace std::string_literals;
using Strings = std::vector<std::string>;

// ---- SplitFields --------------------------------------------------------------------------------

struct SplitCase {
    // Label streamed after each failing expectation, so the failing row of the table can be found.
    const char* name;
    // Input line. SplitFields consumes it, so the test splits a copy.
    std::string line;
    // Separator, compared byte for byte; it may be empty or longer than the line.
    std::string separator;
    Strings fields;
};

// Forty dashes and a bar, 41 bytes, used to check that a long separator is matched as a whole and
// also inside a quoted field.
const std::string kLongSeparator = std::string(40, '-') + "|";

// Together these rows fix the splitting rules. Fields are never trimmed. A separator at the very
// end closes the last field without adding an empty one, but a lone separator still yields one
// empty field. Quotes are removed only when a field starts with a quote and the closing quote is
// followed at once by the separator or the line end. A doubled quote is not an escape. An empty
// separator leaves the whole line as one field.
const SplitCase kSplitCases[] = {
    {"simple", "a;b;c", ";", {"a", "b", "c"}},
    {"empty line", "", ";", {}},
    {"trailing separator makes no field", "a;b;", ";", {"a", "b"}},
    {"two separators make an empty field", "a;;b", ";", {"a", "", "b"}},
    {"leading separator", ";a", ";", {"", "a"}},
    {"separator alone", ";", ";", {""}},
    {"not trimmed", " a ; b ", ";", {" a ", " b "}},
    {"two-character separator", "a::b:c::", "::", {"a", "b:c"}},
    {"tab", "a\tb", "\t", {"a", "b"}},
    {"quoted field holds the separator", "\"a;b\";c", ";", {"a;b", "c"}},
    {"quoted field last", "x;\"a;b\"", ";", {"x", "a;b"}},
    {"quoted field then separator at end", "\"a\";", ";", {"a"}},
    {"empty quoted field", "\"\";a", ";", {"", "a"}},
    {"quote followed by text keeps its quotes", "\"a\"b;c", ";", {"\"a\"b", "c"}},
    {"doubled quote is no escape", "\"a\"\"b\";c", ";", {"\"a\"\"b\"", "c"}},
    {"lone quote", "\";a", ";", {"\"", "a"}},
    {"quote inside a field", "a\"b;c\"", ";", {"a\"b", "c\""}},
    {"quoted field with two-character separator", "\"a::b\"::c", "::", {"a::b", "c"}},
    {"separator longer than the line", "a;b", ";;;;", {"a;b"}},
    {"empty separator does not split", "a;b", "", {"a;b"}},
    {"long separator", "x" + kLongSeparator + "\"y" + kLongSeparator + "z\"" + kLongSeparator,
     kLongSeparator, {"x", "y" + kLongSeparator + "z"}},
    {"bytes above 127 and NUL", "\xE9\0;\xFF"s, ";", {"\xE9\0"s, "\xFF"}},
};

// Runs every split case and checks three results: the count, the fields and the consumed line.
TEST(SplitFields, Cases)
{
    for (const SplitCase& c : kSplitCases) {
        // Copied because SplitFields empties the line it is given.
        std::string line = c.line;
        // Seeded with a value so the check proves SplitFields replaces the vector's contents
        // instead of appending to them.
        Strings fields{"stale"};
        // The return value is the number of fields, so it must equal the expected vector's size.
        EXPECT_EQ(SplitFields(line, fields, c.separator), static_cast<int>(c.fields.size())) << c.name;
        EXPECT_EQ(fields, c.fields) << c.name;
        EXPECT_TRUE(line.empty()) << c.name << ": the line is consumed";
    }
}

// A separator and a line of the same repeated byte: a search that compared the whole separator
// at every position would take hours here.
TEST(SplitFields, LongRepetitiveSeparator)
{
    // The separator is 1 MiB of 'a' followed by one 'b'.
    const std::string separator = std::string(1 << 20, 'a') + "b";
    // The line is 3 MiB of 'a', then 'b', then "tail". The only match begins 1 MiB before the 'b',
    // at offset 3 MiB − 1 MiB = 2 MiB.
    std::string line = std::string(3 << 20, 'a') + "b" + "tail";
    Strings fields;
    EXPECT_EQ(SplitFields(line, fields, separator), 2);
    ASSERT_EQ(fields.size(), 2u);
    // So the first field is exactly the 2 MiB of 'a' that come before that match.
    EXPECT_EQ(fields[0], std::string(2 << 20, 'a'));
    EXPECT_EQ(fields[1], "tail");
}

// ---- ReadLine -----------------------------------------------------------------------------------

Strings ReadAll(const std::string& path)
{
    // Opened in binary mode so CR bytes reach ReadLine exactly as they were written.
    Strings lines;
    std::FILE* file = std::fopen(path.c_str(), "rb");
    // A single "cannot open" line makes a failed open show up as a mismatch, rather than as the
    // empty list an empty file also gives.
    if (!file)
        return {"cannot open"};
    std::string line;
    // ReadLine returns nonzero for as long as it delivers a line, including a last line that has
    // no line end.
    while (ReadLine(file, line))
        lines.push_back(line);
    std::fclose(file);
    return lines;
}

struct ReadCase {
    const char* name;
    std::string bytes;
    Strings lines;
};

// Only LF ends a line, and just one CR directly before it is removed. A final LF adds no empty
// line, a CR alone is kept as data, and NUL bytes survive.
const ReadCase kReadCases[] = {
    {"empty file", "", {}},
    {"LF and CRLF", "a\r\nb\n\r\nc", {"a", "b", "", "c"}},
    {"final line end makes no empty line", "a\n", {"a"}},
    {"only one CR dropped", "a\r\r\n", {"a\r"}},
    {"CR alone does not end a line", "a\rb\r", {"a\rb"}},
    {"NUL kept", "a\0b\n"s, {"a\0b"s}},
};

TEST(ReadLine, Cases)
{
    // Each case calls Write again for the same name, and the returned path is what gets read.
    CTempFolder folder;
    for (const ReadCase& c : kReadCases)
        EXPECT_EQ(ReadAll(folder.Write("lines.txt", c.bytes)), c.lines) << c.name;
}

// Exactly one complete UTF-8 byte order mark (EF BB BF) is skipped. A two-byte prefix of it stays
// in the line, and a second mark after the first is read as data.
TEST(OpenRecipientFile, SkipsByteOrderMarkOnly)
{
    CTempFolder folder;
    const struct {
        std::string bytes;
        std::string firstLine;
    } cases[] = {{"\xEF\xBB\xBF" "abc\n", "abc"}, {"\xEF\xBB" "abc\n", "\xEF\xBB" "abc"}, {"ab", "ab"},
                 {"\xEF\xBB\xBF\xEF\xBB\xBF" "x", "\xEF\xBB\xBF" "x"}};
    for (const auto& c : cases) {
        // Out parameter for the open error; no failure is expected here.
        int errorNumber = 0;
        std::FILE* file = OpenRecipientFile(folder.Write("f.txt", c.bytes), errorNumber);
        ASSERT_NE(file, nullptr);
        std::string line;
        // ReadLine must return 1 even for "ab", a file with no line end.
        EXPECT_EQ(ReadLine(file, line), 1);
        EXPECT_EQ(line, c.firstLine);
        std::fclose(file);
    }
}

// A spreadsheet's "Unicode text": UTF-16 in either byte order comes back as UTF-8 lines.
TEST(OpenRecipientFile, ConvertsUtf16)
{
    // The first case is little-endian (FF FE). It holds "D=\t", then CR LF, which ends the line in
    // UTF-16 as in UTF-8, then U+00EB, which comes back as the UTF-8 bytes C3 AB. The second case
    // is big-endian (FE FF), with U+0414 coming back as D0 94. A mark with nothing after it gives
    // no lines. The explicit lengths 16 and 8 are needed because the literals hold NUL bytes,
    // which would otherwise end the strings early.
    CTempFolder folder;
    const struct {
        std::string bytes;
        std::vector<std::string> lines;
    } cases[] = {{std::string("\xFF\xFE" "D\0=\0\t\0\r\0\n\0\xeb\0\n\0", 16), {"D=\t", "\xc3\xab"}},
                 {std::string("\xFE\xFF" "\0a\0\n\x04\x14", 8), {"a", "\xd0\x94"}},
                 {"\xFF\xFE", {}}};
    for (const auto& c : cases) {
        int errorNumber = 0;
        std::FILE* file = OpenRecipientFile(folder.Write("u.txt", c.bytes), errorNumber);
        ASSERT_NE(file, nullptr);
        std::vector<std::string> lines;
        for (std::string line; ReadLine(file, line);)
            lines.push_back(line);
        std::fclose(file);
        EXPECT_EQ(lines, c.lines);
    }
}

// Each refusal returns nullptr and reports its reason through errorNumber: ENOENT when the file is
// missing, EISDIR for a folder and EINVAL for a FIFO.
TEST(OpenRecipientFile, RefusesWhatIsNotARegularFile)
{
    CTempFolder folder;
    int errorNumber = 0;
    EXPECT_EQ(OpenRecipientFile(folder.path + "/absent", errorNumber), nullptr);
    EXPECT_EQ(errorNumber, ENOENT);
    EXPECT_EQ(OpenRecipientFile(folder.path, errorNumber), nullptr);
    EXPECT_EQ(errorNumber, EISDIR);
    const std::string fifo = folder.path + "/pipe";
    // If a FIFO with no writer were opened for reading, the open would block and the test would
    // hang, so getting EINVAL back also shows the call returns.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    EXPECT_EQ(OpenRecipientFile(fifo, errorNumber), nullptr);
    EXPECT_EQ(errorNumber, EINVAL);
}

// ---- LoadTable ----------------------------------------------------------------------------------

struct TableCase {
    const char* name;
    std::string bytes;
    // LoadTable's result: 1 when it loaded a table, 0 when it did not.
    int loaded;
    // Expected delimiter afterwards; it stays empty whenever loading fails.
    std::string delimiter;
    std::vector<Strings> rows;
};

// The first line must begin exactly with "Delimiter=", in any letter case. The rest of that line,
// untrimmed, is the separator, and the two characters backslash and t stand for a tab. A CR before
// each LF is removed and empty lines are skipped. A table needs a non-empty header line and at
// least one data row, and it is not found when lines end in CR alone.
const TableCase kTableCases[] = {
    {"lower-case key", "delimiter=;\nName;Email\nAnn;a@x.com\n", 1, ";", {{"Name", "Email"}, {"Ann", "a@x.com"}}},
    {"backslash t is a tab", "DELIMITER=\\t\r\nName\tEmail\r\nAnn\ta@x.com\r\n", 1, "\t",
     {{"Name", "Email"}, {"Ann", "a@x.com"}}},
    {"separator taken untrimmed", "Delimiter=, \nName, Email\nAnn,x, a@x.com\n", 1, ", ",
     {{"Name", "Email"}, {"Ann,x", "a@x.com"}}},
    {"two-character separator", "Delimiter=||\nName||Email||\nAnn||a@x.com\n", 1, "||",
     {{"Name", "Email"}, {"Ann", "a@x.com"}}},
    {"empty lines skipped", "Delimiter=;\nName;Email\n\nAnn;a\n\r\n\nBob;b", 1, ";",
     {{"Name", "Email"}, {"Ann", "a"}, {"Bob", "b"}}},
    {"rows of any width", "Delimiter=;\nA;B;C\n1\n1;2;3;4\n", 1, ";", {{"A", "B", "C"}, {"1"}, {"1", "2", "3", "4"}}},
    {"byte order mark", "\xEF\xBB\xBF" "Delimiter=;\nName;Email\nAnn;a@x.com\n", 1, ";",
     {{"Name", "Email"}, {"Ann", "a@x.com"}}},
    {"header without data rows", "Delimiter=;\nName;Email\n\n", 0, "", {}},
    {"delimiter line alone", "Delimiter=;", 0, "", {}},
    {"empty header line", "Delimiter=;\n\nAnn;a@x.com\n", 0, "", {}},
    {"empty separator", "Delimiter=\nName;Email\nAnn;a@x.com\n", 0, "", {}},
    {"empty separator with CRLF", "Delimiter=\r\nName\r\nAnn\r\n", 0, "", {}},
    {"no key", "Name;Email\nAnn;a@x.com\n", 0, "", {}},
    {"key not at the start", " Delimiter=;\nName;Email\nAnn;a@x.com\n", 0, "", {}},
    {"empty file", "", 0, "", {}},
    {"CR-only line ends", "Delimiter=;\rName;Email\rAnn;a@x.com\r", 0, "", {}},
};

TEST(LoadTable, Cases)
{
    CTempFolder folder;
    for (const TableCase& c : kTableCases) {
        // A fresh table for each case, so a failed load is compared against empty fields.
        CRecipientTable table;
        EXPECT_EQ(LoadTable(table, folder.Write("table.txt", c.bytes)), c.loaded) << c.name;
        EXPECT_EQ(table.delimiter, c.delimiter) << c.name;
        EXPECT_EQ(table.rows, c.rows) << c.name;
    }
}

// A failed load, whether from a header without data, a missing file or a folder, must touch
// neither the rows nor the delimiter already set.
TEST(LoadTable, FailureLeavesTableUnchanged)
{
    CTempFolder folder;
    CRecipientTable table;
    table.rows = {{"kept"}};
    table.delimiter = "#";
    EXPECT_EQ(LoadTable(table, folder.Write("t.txt", "Delimiter=;\nName;Email\n")), 0);
    EXPECT_EQ(LoadTable(table, folder.path + "/absent"), 0);
    EXPECT_EQ(LoadTable(table, folder.path), 0);
    EXPECT_EQ(table.rows, std::vector<Strings>{{"kept"}});
    EXPECT_EQ(table.delimiter, "#");
}

// Loading appends the header and data rows after the rows already present instead of replacing
// them.
TEST(LoadTable, AppendsToRowsPresent)
{
    CTempFolder folder;
    CRecipientTable table;
    table.rows = {{"kept"}};
    // "Email" as header plus one data row is the smallest table that loads.
    EXPECT_EQ(LoadTable(table, folder.Write("t.txt", "Delimiter=;\nEmail\na@x.com\n")), 1);
    EXPECT_EQ(table.rows, (std::vector<Strings>{{"kept"}, {"Email"}, {"a@x.com"}}));
}

// ---- SubstituteRow ------------------------------------------------------------------------------

struct SubstituteCase {
    const char* name;
    // Index into the data rows, so 0 is the first row after the header. Negative or too-large
    // values select no row.
    int index;
    std::string text;
    std::string expected;
};

// Header cells are written as a name, then optionally "=" and a default, split at the first "=".
// So "Greeting=Hi=there" has the default "Hi=there", and "=ignored" has an empty name.
CRecipientTable SampleTable()
{
    CRecipientTable table;
    table.delimiter = ";";
    table.rows = {
        {"Name", "Title=Friend", "email", "=ignored", "Note", "Greeting=Hi=there"},
        {"Ann", "Dr", "ann@x.com", "zzz", "Greeting Title", "Hello"},
        {"Bob", "", "bob@x.com"},
        {"", "Title", "cy@x.com"},
    };
    return table;
}

// A column's value replaces every case-sensitive occurrence of its name. An empty value, or a row
// too short to reach the column, falls back to the default, and with no default the name itself is
// left in place. Columns are handled in header order, so for "Note" the inserted "Greeting Title"
// later has Greeting replaced by "Hello", while Title, an earlier column, stays.
const SubstituteCase kSubstituteCases[] = {
    {"values of the row", 0, "Title Name <email>", "Dr Ann <ann@x.com>"},
    {"empty value takes the default", 1, "Title Name", "Friend Bob"},
    {"missing value takes the default", 1, "Greeting Name", "Hi=there Bob"},
    {"no default keeps the name", 1, "Note: Name", "Note: Bob"},
    {"every occurrence, case-sensitive", 0, "Name, name, NameName", "Ann, name, AnnAnn"},
    {"later columns search inserted text, earlier ones do not", 0, "Note", "Hello Title"},
    {"no such row: defaults only", 7, "Title Name Greeting", "Friend Name Hi=there"},
    {"negative index: defaults only", -1, "Title email", "Friend email"},
    {"empty column name substitutes nothing", 0, "=ignored zzz", "=ignored zzz"},
};

TEST(SubstituteRow, Cases)
{
    const CRecipientTable table = SampleTable();
    // One table serves every case; each case substitutes into its own copy of the text.
    for (const SubstituteCase& c : kSubstituteCases) {
        std::string text = c.text;
        SubstituteRow(table, text, c.index);
        EXPECT_EQ(text, c.expected) << c.name;
    }
}

TEST(SubstituteRow, EmptyTableChangesNothing)
{
    std::string text = "Name";
    // A table with no rows has no column names, so nothing can be replaced.
    SubstituteRow(CRecipientTable(), text, 0);
    EXPECT_EQ(text, "Name");
}

} // namespace

namespace {

// A copy's text meets the row's values: one charset or the other, never a mixture.
TEST(SubstituteRowText, MixedCharsetsBecomeUtf8)
{
    // The City default and the "Zo\xeb" value are Latin-1 bytes; "\xc5\x81ukasz" is UTF-8. The
    // data row "Ann" is pure ASCII.
    CRecipientTable table;
    table.rows = {{"Name", "City=M\xfcnchen"}, {"\xc5\x81ukasz", ""}, {"Zo\xeb", ""}, {"Ann", ""}};
    // When the text and an inserted value use different charsets, the Latin-1 side is converted
    // and the whole result ends up UTF-8. When both sides are Latin-1, or one is plain ASCII, the
    // bytes are left alone.
    const struct {
        const char* name;
        int index;
        std::string text;
        std::string expected;
    } cases[] = {
        {"utf-8 value into latin-1 text", 0, "Gr\xfc\xdf" "e Name", "Gr\xc3\xbc\xc3\x9f" "e \xc5\x81ukasz"},
        {"latin-1 default into utf-8 text", 0, "\xe2\x82\xac City", "\xe2\x82\xac M\xc3\xbcnchen"},
        {"latin-1 throughout stays latin-1", 1, "Gr\xfc\xdf" "e Name, City", "Gr\xfc\xdf" "e Zo\xeb, M\xfcnchen"},
        {"ascii text, latin-1 default", 2, "Name City", "Ann M\xfcnchen"},
    };
    for (const auto& c : cases) {
        std::string text = c.text;
        // Unlike SubstituteRow, SubstituteRowText must settle which charset the result uses.
        SubstituteRowText(table, text, c.index);
        EXPECT_EQ(text, c.expected) << c.name;
    }
}

}  // namespace
