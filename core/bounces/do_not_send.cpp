/*
 * Keeps the do-not-send list as the file's own lines, each paired with its folded address, plus a
 * set of folded addresses for lookups. Load splits the file into lines that keep their ends, and
 * Index rebuilds the set and the junk warnings from them. Add and Remove change the lines and the
 * set together, and Save writes the lines back byte for byte. Load comes first, since it sets the
 * path that Save writes to.
 */
#include "bounces/do_not_send.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

#include "bounces/bounce_texts.h"
#include "platform/bytes.h"
#include "platform/file_error.h"
#include "platform/files.h"
#include "storage/file_io.h"

// XDG_DATA_HOME is used only when it is an absolute path, then HOME's data folder; with neither,
// the empty path makes Save refuse.
std::string DoNotSendPath()
{
    const char* data = std::getenv("XDG_DATA_HOME");
    if (data && *data == '/')
        return std::string(data) + "/quillet/do-not-send.txt";
    const char* home = std::getenv("HOME");
    if (home && *home)
        return std::string(home) + "/.local/share/quillet/do-not-send.txt";
    return "";
}

namespace {

// The line without its end ("\n" or "\r\n").
std::string_view Content(std::string_view line)
{
    if (!line.empty() && line.back() == '\n')
        line.remove_suffix(1);
    if (!line.empty() && line.back() == '\r')
        line.remove_suffix(1);
    return line;
}

// Returns the tab-separated field at a zero-based index, or empty when the line has fewer fields:
// index 1 of "a\tb\tc" gives b.
std::string_view Field(std::string_view line, std::size_t index)
{
    for (; index > 0; --index) {
        const std::size_t tab = line.find('\t');
        if (tab == std::string_view::npos)
            return {};
        line.remove_prefix(tab + 1);
    }
    return line.substr(0, line.find('\t'));
}

} // namespace

bool CDoNotSendList::AcceptableAddress(std::string_view address)
{
    const std::size_t at = address.rfind('@');
    // The last '@' is the split and may be neither first nor last, so "@b" and "a@" fail.
    if (at == std::string_view::npos || at == 0 || at + 1 == address.size())
        return false;
    for (const char c : address)
        if (static_cast<unsigned char>(c) <= ' ' || c == '\x7f' || c == '<' || c == '>')
            return false;
    return true;
}

bool CDoNotSendList::Load(const std::string& listPath, std::string& failure)
{
    path = listPath;
    lines.clear();
    warnings.clear();
    const CFileContent file = ReadWholeFile(path);
    // A missing file is an empty list that still keeps its path, so Save can create the file.
    if (file.error == ENOENT) {
        Index();
        return true;
    }
    if (file.error != 0) {
        failure = FileErrorText(file.error, path);
        return false;
    }
    const std::string& content = file.content;
    // Each line keeps its own end, and a last line without '\n' is kept as it is; an empty file
    // gives no lines.
    for (std::size_t start = 0; start < content.size();) {
        const std::size_t end = content.find('\n', start);
        const std::size_t next = end == std::string::npos ? content.size() : end + 1;
        lines.push_back({content.substr(start, next - start), {}});
        start = next;
    }
    Index();
    return true;
}

void CDoNotSendList::Index()
{
    folded.clear();
    warnings.clear();
    std::size_t number = 0;
    for (CLine& line : lines) {
        ++number;
        line.folded.clear();
        const std::string_view content = Content(line.bytes);
        const std::string_view address = Trimmed(Field(content, 0));
        // Blank lines and lines whose very first byte is '#' are skipped without a warning.
        if (Trimmed(content).empty() || content.front() == '#')
            continue;
        if (!AcceptableAddress(address)) {
            // Line numbers count from one over all lines, comments and blanks included.
            warnings.push_back(BounceText(kTextDoNotSendJunk, path, std::to_string(number)));
            continue;
        }
        line.folded = ToLowerAscii(address);
        // Duplicate lines collapse into one set entry while each line keeps its own key, which is
        // why Remove erases every matching line.
        folded.insert(line.folded);
    }
}

bool CDoNotSendList::Save(std::string& failure) const
{
    if (path.empty()) {
        failure = BounceText(kTextDoNotSendNoPath);
        return false;
    }
    if (const int error = MakeParentFolders(path); error != 0) {
        failure = FileErrorText(error, path);
        return false;
    }
    std::vector<std::string_view> pieces;
    pieces.reserve(lines.size());
    for (const CLine& line : lines)
        pieces.push_back(line.bytes);
    int error = 0;
    if (!ReplaceFile(path, pieces, CFileAccess::KeepExisting, &error)) {
        failure = FileErrorText(error, path);
        return false;
    }
    return true;
}

bool CDoNotSendList::Contains(std::string_view address) const
{
    // Folds ASCII case and trims blanks, the same as Index and Add, so " A@B " finds a@b.
    return !folded.empty() && folded.count(ToLowerAscii(Trimmed(address))) != 0;
}

bool CDoNotSendList::Add(std::string_view address, std::string_view reason, std::time_t when)
{
    address = Trimmed(address);
    if (!AcceptableAddress(address) || Contains(address))
        return false;
    std::tm utc{};
    ::gmtime_r(&when, &utc);
    char date[16];
    std::strftime(date, sizeof date, "%Y-%m-%d", &utc);
    // The file's own line end, and a last line that had none gets one before the new line.
    const bool crlf = !lines.empty() && lines.front().bytes.size() >= 2 &&
                      lines.front().bytes.compare(lines.front().bytes.size() - 2, 2, "\r\n") == 0;
    const char* end = crlf ? "\r\n" : "\n";
    // A stored line is never empty, since it holds at least a line end or an address.
    if (!lines.empty() && lines.back().bytes.back() != '\n')
        lines.back().bytes += end;
    std::string bytes(address);
    // A tab or line end in a reason would make a field or a line of its own.
    std::string cleanReason(reason);
    for (char& c : cleanReason)
        if (c == '\t' || c == '\r' || c == '\n')
            c = ' ';
    // The new line is address, cleaned reason and date joined by tabs, ended the way the file's
    // first line is.
    bytes.append("\t").append(cleanReason).append("\t").append(date).append(end);
    lines.push_back({std::move(bytes), ToLowerAscii(address)});
    folded.insert(lines.back().folded);
    return true;
}

bool CDoNotSendList::Remove(std::string_view address)
{
    const std::string key = ToLowerAscii(Trimmed(address));
    // The set alone decides whether the address is listed; then every line with that key goes,
    // duplicates included.
    if (folded.erase(key) == 0)
        return false;
    std::erase_if(lines, [&](const CLine& line) { return line.folded == key; });
    return true;
}

std::vector<CDoNotSendEntry> CDoNotSendList::Entries() const
{
    std::vector<CDoNotSendEntry> entries;
    for (const CLine& line : lines) {
        // Comment, blank and junk lines are left out; reason and date come back empty when a line
        // has fewer fields.
        if (line.folded.empty())
            continue;
        const std::string_view content = Content(line.bytes);
        entries.push_back({std::string(Trimmed(Field(content, 0))), std::string(Field(content, 1)),
                           std::string(Field(content, 2))});
    }
    return entries;
}
