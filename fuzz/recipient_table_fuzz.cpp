// Recipient files and tables. The input is a separator, a line, a text and a file:
// - SplitFields on the line: ends, empties the line, gives fields that fit in it, and for a line
//   without quotes gives fields that hold no separator and give back the line when joined again
//   (a separator at the very end being the one thing dropped).
// - The text search beneath it (CTextFinder, which switches to another algorithm for needles
//   over 32 bytes) finds what std::string_view::find finds, and ReplaceAll with the separator
//   and the line gives what a plain find-and-replace loop gives.
// - ReadLine over the file: lines without LF, no more of them than the file has bytes.
// - LoadTable on the file: a table it accepts has a separator, a header row and data rows, none
//   of them empty; SubstituteRow fills any row index into a text.
// - The file read as a run reads it (recipient_stream.h), duplicates discarded or kept: the same
//   recipients, names, rows and order as ExpandRecipients gives, and any of them reached again.
#include <cstdint>
#include <cstdio>

#include <fuzzer/FuzzedDataProvider.h>

#include "fuzz_support.h"
#include "recipients/recipient_stream.h"
#include "recipients/recipient_table.h"
#include "recipients/recipients.h"
#include "platform/text_finder.h"

namespace {

void CheckSplit(const std::string& input, const std::string& separator)
{
    std::string line = input;
    std::vector<std::string> fields{"left over"};
    const int count = SplitFields(line, fields, separator);
    FUZZ_CHECK(line.empty());
    FUZZ_CHECK(count == static_cast<int>(fields.size()));
    FUZZ_CHECK(fields.size() <= input.size());
    std::size_t total = 0;
    for (const std::string& field : fields)
        total += field.size();
    FUZZ_CHECK(total <= input.size());
    if (input.empty())
        FUZZ_CHECK(fields.empty());
    if (input.find('"') != std::string::npos)
        return;
    std::string joined;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        joined += (i ? separator : std::string()) + fields[i];
        FUZZ_CHECK(separator.empty() || fields[i].find(separator) == std::string::npos);
    }
    FUZZ_CHECK(joined == input || joined + separator == input);
}

void CheckSearch(const std::string& text, const std::string& needle, const std::string& replacement)
{
    const CTextFinder finder(needle);
    for (std::size_t from = 0; from <= text.size() + 1; from += 1 + text.size() / 8)
        FUZZ_CHECK(finder.Find(text, from) == std::string_view(text).find(needle, from));

    std::string expected = text;
    if (!needle.empty()) {
        expected.clear();
        std::size_t from = 0;
        for (std::size_t at; (at = text.find(needle, from)) != std::string::npos; from = at + needle.size())
            expected += text.substr(from, at - from) + replacement;
        expected += text.substr(from);
    }
    std::string replaced = text;
    ReplaceAll(replaced, needle, replacement);
    FUZZ_CHECK(replaced == expected);
}

void CheckReadLine(const std::string& path, std::size_t fileSize)
{
    int errorNumber = 0;
    std::FILE* file = OpenRecipientFile(path, errorNumber);
    FUZZ_CHECK(file != nullptr);
    std::string line;
    std::size_t lines = 0;
    while (ReadLine(file, line)) {
        FUZZ_CHECK(line.find('\n') == std::string::npos);
        FUZZ_CHECK(++lines <= fileSize);
    }
    FUZZ_CHECK(!std::ferror(file));
    std::fclose(file);
}

class CQuietUserInterface : public CUserInterface {
public:
    void ShowMessage(const std::string&) override {}
    bool ChooseExistingFile(std::string&, const std::string&) override { return false; }
};

bool Same(const CRecipient& a, const CRecipient& b)
{
    return a.address == b.address && a.name == b.name && a.row == b.row;
}

void CheckStream(const std::string& path)
{
    CQuietUserInterface ui;
    for (int discard : {1, 0}) {
        CMailMessage held;
        CMailMessage streamed;
        const int result = ExpandRecipients(held, path, discard, ui);
        FUZZ_CHECK(ExpandRecipientsStreamed(streamed, path, discard, ui) == result);
        const auto expected = RecipientsOf(held);
        const auto got = RecipientsOf(streamed);
        FUZZ_CHECK(got->Count() == expected->Count());
        if (result == 0)
            continue;   // the run stops here; a table without recipients is not kept
        FUZZ_CHECK(got->Personalized() == expected->Personalized());
        FUZZ_CHECK(got->Header() == expected->Header() && got->Delimiter() == expected->Delimiter());
        FUZZ_CHECK(got->Count() == 0 || Same(got->First(), expected->First()));
        std::string failure;
        CRecipient a;
        CRecipient b;
        std::vector<CRecipient> all;
        FUZZ_CHECK(got->Seek(0, failure) && expected->Seek(0, failure));
        while (expected->Next(a, failure)) {
            FUZZ_CHECK(got->Next(b, failure) && Same(a, b));
            all.push_back(a);
        }
        FUZZ_CHECK(!got->Next(b, failure) && failure.empty());
        for (std::size_t index = all.size(); index-- > 0; index /= 2)
            FUZZ_CHECK(got->Seek(index, failure) && got->Next(b, failure) && Same(b, all[index]));
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    FuzzedDataProvider provider(data, size);
    const std::string separator = provider.ConsumeRandomLengthString(64);
    const std::string line = provider.ConsumeRandomLengthString(512);
    const std::string text = provider.ConsumeRandomLengthString(512);
    const std::string content = provider.ConsumeRemainingBytesAsString();

    CheckSplit(line, separator);
    CheckSearch(line, separator, text);
    CheckSearch(text, line, separator);

    static const std::string path = fuzz::ScratchPath("table.txt");
    fuzz::WriteFile(path, content);
    CheckReadLine(path, content.size());
    CheckStream(path);

    CRecipientTable table;
    table.rows.push_back({"kept"});
    if (LoadTable(table, path) == 0) {
        FUZZ_CHECK(table.rows.size() == 1 && table.delimiter.empty());
        return 0;
    }
    FUZZ_CHECK(!table.delimiter.empty());
    FUZZ_CHECK(table.rows.size() >= 3);
    FUZZ_CHECK(table.rows[0] == std::vector<std::string>{"kept"});
    for (const auto& row : table.rows)
        FUZZ_CHECK(!row.empty());
    table.rows.erase(table.rows.begin());

    const int rows = static_cast<int>(table.rows.size());
    for (int index : {-1, 0, rows / 2, rows - 2, rows - 1, rows}) {
        std::string filled = text;
        SubstituteRow(table, filled, index);
    }
    return 0;
}
