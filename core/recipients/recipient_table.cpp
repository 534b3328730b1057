#include "recipients/recipient_table.h"

// System library
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <iterator>
#include <sys/stat.h>
#include <unistd.h>

// Utility library
#include "platform/bytes.h"
#include "platform/charset.h"

// Application-specific
#include "platform/text_finder.h"

namespace {

constexpr std::string_view kDelimiterKey = "Delimiter=";
constexpr char kByteOrderMark[] = {'\xEF', '\xBB', '\xBF'};

// A spreadsheet's "Unicode text": the rest of `file` (past its byte order mark) read whole and
// converted to UTF-8, handed back as a stream in memory that the readers use like the file.
std::FILE* OpenConvertedUtf16(std::FILE* file, bool bigEndian, int& errorNumber)
{
    std::string bytes;
    if (std::fseek(file, 2, SEEK_SET) == 0) {
        char buffer[64 * 1024];
        std::size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0)
            bytes.append(buffer, n);
    }
    const int readError = std::ferror(file) ? (errno ? errno : EIO) : 0;
    std::fclose(file);
    if (readError) {
        errorNumber = readError;
        return nullptr;
    }
    const std::string text = Utf16ToUtf8(bytes, bigEndian);
    // The stream owns a buffer of its own, freed when it is closed.
    std::FILE* converted = ::fmemopen(nullptr, text.size() + 1, "w+b");
    if (!converted || std::fwrite(text.data(), 1, text.size(), converted) != text.size() ||
        std::fseek(converted, 0, SEEK_SET) != 0) {
        errorNumber = errno ? errno : ENOMEM;
        if (converted)
            std::fclose(converted);
        return nullptr;
    }
    return converted;
}

} // namespace

std::FILE* OpenRecipientFile(const std::string& path, int& errorNumber)
{
    // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        errorNumber = errno;
        return nullptr;
    }
    struct stat st{};
    int cause = 0;
    if (::fstat(fd, &st) != 0)
        cause = errno;
    else if (S_ISDIR(st.st_mode))
        cause = EISDIR;
    else if (!S_ISREG(st.st_mode))
        cause = EINVAL;
    if (cause != 0) {
        errorNumber = cause;
        ::close(fd);
        return nullptr;
    }
    // A regular file: plain blocking reads from here on.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    std::FILE* file = ::fdopen(fd, "rb");
    if (!file) {
        errorNumber = errno;
        ::close(fd);
        return nullptr;
    }
    char head[sizeof kByteOrderMark];
    std::size_t got = std::fread(head, 1, sizeof head, file);
    if (std::ferror(file)) {
        errorNumber = errno;
        std::fclose(file);
        return nullptr;
    }
    if (got >= 2 && (std::memcmp(head, "\xFF\xFE", 2) == 0 || std::memcmp(head, "\xFE\xFF", 2) == 0))
        return OpenConvertedUtf16(file, head[0] == '\xFE', errorNumber);
    if ((got != sizeof head || std::memcmp(head, kByteOrderMark, sizeof head) != 0) &&
        std::fseek(file, 0, SEEK_SET) != 0) {
        errorNumber = errno;
        std::fclose(file);
        return nullptr;
    }
    return file;
}

int ReadLine(std::FILE* file, std::string& line)
{
    line.clear();
    int c;
    while ((c = getc_unlocked(file)) != EOF) {
        if (c == '\n')
            break;
        line.push_back(static_cast<char>(c));
    }
    if (c == EOF && (line.empty() || std::ferror(file)))
        return 0;
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return 1;
}

int SplitFields(std::string& line, std::vector<std::string>& fields, const std::string& separator)
{
    fields.clear();
    const std::string_view text = line;
    if (separator.empty()) {
        if (!text.empty())
            fields.emplace_back(text);
        line.clear();
        return static_cast<int>(fields.size());
    }
    // A separator longer than the line cannot occur in it; building the search table only when it
    // could keeps a long separator from costing its length on every short line.
    const bool canHoldSeparator = text.size() >= separator.size();
    const CTextFinder finder(canHoldSeparator ? std::string_view(separator) : std::string_view());
    const std::size_t step = separator.size();
    std::size_t pos = 0;
    while (pos < text.size()) {
        if (text[pos] == '"') {
            std::size_t q = text.find('"', pos + 1);
            if (q != std::string_view::npos &&
                (q + 1 == text.size() || text.substr(q + 1, step) == separator)) {
                fields.emplace_back(text.substr(pos + 1, q - pos - 1));
                pos = q + 1;
                if (pos < text.size())
                    pos += step;
                continue;
            }
        }
        std::size_t f = canHoldSeparator ? finder.Find(text, pos) : std::string_view::npos;
        if (f == std::string_view::npos) {
            fields.emplace_back(text.substr(pos));
            break;
        }
        fields.emplace_back(text.substr(pos, f - pos));
        pos = f + step;
    }
    line.clear();
    return static_cast<int>(fields.size());
}

int LoadTable(CRecipientTable& table, const std::string& path)
{
    int errorNumber = 0;
    std::FILE* file = OpenRecipientFile(path, errorNumber);
    if (!file)
        return 0;

    // Read into a table of our own: a file that turns out not to be a table, or fails half way,
    // must not leave rows behind that would pair with a plain list's recipients.
    CRecipientTable loaded;
    std::string line;
    std::vector<std::string> fields;
    bool ok = ReadLine(file, line) && StartsWithNoCase(line, kDelimiterKey);
    if (ok) {
        loaded.delimiter = line.substr(kDelimiterKey.size());
        ReplaceAll(loaded.delimiter, "\\t", "\t");
        // An empty separator splits nothing: such a file is a plain list.
        ok = !loaded.delimiter.empty() && ReadLine(file, line) &&
             SplitFields(line, fields, loaded.delimiter) > 0;
    }
    if (ok) {
        loaded.rows.push_back(std::move(fields));
        while (ReadLine(file, line))
            if (SplitFields(line, fields, loaded.delimiter) > 0)
                loaded.rows.push_back(std::move(fields));
        ok = !std::ferror(file) && loaded.rows.size() >= 2;
    }
    std::fclose(file);
    if (!ok)
        return 0;

    table.delimiter = std::move(loaded.delimiter);
    table.rows.insert(table.rows.end(), std::make_move_iterator(loaded.rows.begin()),
                      std::make_move_iterator(loaded.rows.end()));
    return 1;
}

namespace {

const std::vector<std::string>* DataRow(const CRecipientTable& table, int index)
{
    if (index >= 0 && static_cast<std::size_t>(index) + 1 < table.rows.size())
        return &table.rows[static_cast<std::size_t>(index) + 1];
    return nullptr;
}

}  // namespace

void SubstituteRow(const CRecipientTable& table, std::string& text, int index)
{
    if (!table.rows.empty())
        SubstituteFields(table.rows[0], DataRow(table, index), text);
}

void SubstituteFields(const std::vector<std::string>& header, const std::vector<std::string>* row, std::string& text)
{
    for (std::size_t c = 0; c < header.size(); ++c) {
        const std::string_view column = header[c];
        const std::size_t equals = column.find('=');
        const std::string_view name = column.substr(0, equals);
        if (name.empty())
            continue;
        if (row && c < row->size() && !(*row)[c].empty())
            ReplaceAll(text, name, (*row)[c]);
        else if (equals != std::string_view::npos)
            ReplaceAll(text, name, column.substr(equals + 1));
    }
}

void SubstituteRowText(const CRecipientTable& table, std::string& text, int index)
{
    if (table.rows.empty())
        return;
    SubstituteFieldsText(table.rows[0], DataRow(table, index), text);
}

void SubstituteFieldsText(const std::vector<std::string>& header, const std::vector<std::string>* row,
                          std::string& text)
{
    std::string filled = text;
    SubstituteFields(header, row, filled);
    if (!HasEightBit(filled) || IsValidUtf8(filled)) {
        text = std::move(filled);
        return;
    }
    auto anyUtf8 = [](const std::vector<std::string>* cells) {
        return cells && std::any_of(cells->begin(), cells->end(), [](const std::string& c) { return IsUtf8Text(c); });
    };
    if (!IsUtf8Text(text) && !anyUtf8(&header) && !anyUtf8(row)) {
        text = std::move(filled);   // ISO-8859-1 throughout
        return;
    }
    // UTF-8 and ISO-8859-1 pieces meet: the copy becomes UTF-8 throughout.
    auto promote = [](const std::vector<std::string>& cells) {
        std::vector<std::string> out;
        for (const std::string& cell : cells)
            out.push_back(ToUtf8(cell));
        return out;
    };
    const std::vector<std::string> promotedRow = row ? promote(*row) : std::vector<std::string>();
    text = ToUtf8(text);
    SubstituteFields(promote(header), row ? &promotedRow : nullptr, text);
}
