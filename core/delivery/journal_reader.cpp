// Reading a journal back (journal.h): line by line, keeping of each copy only what a resume
// weighs; finding the latest journal of a list file and message.
#include "delivery/journal.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "delivery/journal_lines.h"
#include "net/reply_reader.h"
#include "platform/file_error.h"
#include "platform/files.h"
#include "platform/text.h"

namespace {

// A stored reply's code (0 when none came), which is all of it a resume weighs.
int StoredCode(const Json& reply)
{
    return reply.is_string() ? ReplyCode(reply.get_ref<const std::string&>()) : 0;
}

// The first line: what the run sent and from which files.
void ReadHeader(const Json& line, CJournalHeader& header)
{
    header.listPath = JsonBytes(line, "list");
    header.messageName = JsonBytes(line, "message");
    header.recipients = JsonBytes(line, "recipients");
    header.recipientsFile = JsonBytes(line, "recipientsFile");
    header.copySize = JsonInt(line, "copySize");
    header.server = JsonBytes(line, "server");
    header.from = JsonBytes(line, "from");
    const auto sources = line.find("sources");
    if (sources != line.end() && sources->is_array())
        for (const Json& source : *sources)
            if (source.is_object())
                header.sources.push_back({JsonBytes(source, "file"), JsonBytes(source, "sha256")});
}

// A copy's line: it replaces what an earlier line said of the copy, keeping that as earlier.
CJournalCopy& NewLine(CJournalCopies& copies, int number)
{
    CJournalCopy& copy = copies.Of(number);
    // A resumed copy goes only to those it had not reached: what reached the others stays.
    CJournalCopy last = std::move(copy);
    copy = CJournalCopy();
    copy.earlier = std::move(last.earlier);
    if (last.state != CJournalCopy::State::Handing)
        copy.earlier.push_back(std::move(last));
    return copy;
}

void ReadCopy(const Json& line, CJournalCopies& copies)
{
    const int number = JsonInt(line, "copy");
    if (number <= 0)
        return;
    const std::string state = JsonBytes(line, "state");
    CJournalCopy& copy = NewLine(copies, number);
    for (auto s : {CJournalCopy::State::Handing, CJournalCopy::State::Delivered, CJournalCopy::State::Discarded,
                   CJournalCopy::State::Failed, CJournalCopy::State::Abandoned})
        if (state == StateName(s))
            copy.state = s;
    copy.fateUnknown = JsonTrue(line, "unknown");
    const auto recipients = line.find("recipients");
    if (recipients != line.end() && recipients->is_array())
        for (const Json& pair : *recipients)
            copy.recipients.Add(pair.is_array() && !pair.empty() ? JsonBytes(pair[0]) : std::string(),
                                pair.is_array() && pair.size() > 1 ? StoredCode(pair[1]) : 0);
}

// What follows the last whole line is at most a line cut short and the zeros of the room taken
// ahead.
bool CutShortAtMost(const std::string& rest)
{
    const std::size_t zeros = rest.find('\0');
    return rest.empty() || (zeros != std::string::npos && rest.find_first_not_of('\0', zeros) == std::string::npos);
}

// Line `lineNumber` of a journal into `content`, or its failure to parse into `notJson`; false
// with `failure` when the journal is not one of ours.
bool ReadJournalLine(const std::string& text, int lineNumber, const std::string& path, CJournalContent& content,
                     std::string& notJson, std::string& failure)
{
    // Room is taken ahead and left as zeros, and no line holds a zero byte: a line with one
    // was not written by a run.
    // Half the lines are handing lines: read as written, they need no parser.
    std::int64_t number = 0, at = 0, count = 0;
    if (lineNumber > 1 && OwnHanding(text, number, at, count) == Own::Handing) {
        if (number > 0 && number <= INT32_MAX)
            NewLine(content.copies, static_cast<int>(number));
        return true;
    }
    Json line = text.find('\0') == std::string::npos ? Json::parse(text, nullptr, false) : Json();
    if (!line.is_object()) {
        notJson = FillText(kTextJournalNotJson, path, std::to_string(lineNumber));
        return true;
    }
    if (lineNumber == 1) {
        if (JsonBytes(line, "program") != "quillet" || JsonInt(line, "journal") != kJournalVersion) {
            failure = FillText(kTextJournalForeign, path);
            return false;
        }
        ReadHeader(line, content.header);
    } else if (line.contains("end")) {
        content.ended = true;
        content.outcome = JsonBytes(line, "end");
    } else if (line.contains("resumed")) {
        content.ended = false;
    } else {
        ReadCopy(line, content.copies);
    }
    return true;
}

// Whether the journal read was whole; false with `failure` otherwise.
bool JournalWhole(const std::string& path, const std::string& rest, const std::string& notJson, int lines,
                  std::string& failure)
{
    // After a crash the lines may be followed by one cut short and by the zeros of the room taken
    // ahead: that line was never finished and counts for nothing. Anything else after the last
    // line means the journal is not whole.
    if (!CutShortAtMost(rest))
        failure = FillText(kTextJournalTruncated, path);
    else if (!notJson.empty())
        failure = notJson;
    else if (lines == 0)
        failure = FillText(kTextJournalForeign, path);
    else
        return true;
    return false;
}

}  // namespace

bool ReadJournalLines(int fd, const std::string& path, CJournalContent& content, std::string& failure)
{
    content = CJournalContent();
    CJournalLineReader reader(fd);
    std::string text, rest;
    int error = 0;
    int lineNumber = 0;
    std::string notJson;   // the first failure to parse; a journal cut short says so first
    while (reader.Next(text, rest, error)) {
        ++lineNumber;
        if (notJson.empty() && !ReadJournalLine(text, lineNumber, path, content, notJson, failure))
            return false;
    }
    if (error != 0) {
        failure = FileErrorText(error, path);
        return false;
    }
    return JournalWhole(path, rest, notJson, lineNumber, failure);
}

CJournalCopy& CJournalCopies::Of(int number)
{
    if (entries.empty() || entries.back().first < number)
        return entries.emplace_back(number, CJournalCopy()).second;
    auto at = std::lower_bound(entries.begin(), entries.end(), number,
                               [](const Entry& entry, int n) { return entry.first < n; });
    if (at == entries.end() || at->first != number)
        at = entries.emplace(at, number, CJournalCopy());
    return at->second;
}

CJournalCopies::const_iterator CJournalCopies::find(int number) const
{
    const auto at = std::lower_bound(entries.begin(), entries.end(), number,
                                     [](const Entry& entry, int n) { return entry.first < n; });
    return at != entries.end() && at->first == number ? at : entries.end();
}

bool ReadHandingLine(std::string_view line, std::int64_t& copy, std::int64_t& at)
{
    std::int64_t count = 0;
    return OwnHanding(line, copy, at, count) == Own::Handing;
}

std::string JournalFolder()
{
    const char* state = std::getenv("XDG_STATE_HOME");
    if (state && *state == '/')
        return std::string(state) + "/quillet";
    const char* home = std::getenv("HOME");
    return home && *home ? std::string(home) + "/.local/state/quillet" : std::string();
}

bool ReadJournal(const std::string& path, CJournalContent& content, std::string& failure)
{
    content = CJournalContent();
    CFileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file.IsOpen()) {
        failure = FileErrorText(errno, path);
        return false;
    }
    // Held while reading: no run goes on with the journal half read.
    const int error = TakeLock(file.Get(), LOCK_SH);
    if (error == EWOULDBLOCK) {
        failure = FillText(kTextJournalLocked, path, Locker(file.Get()));
        return false;
    }
    if (error != 0) {
        failure = FileErrorText(error, path);
        return false;
    }
    return ReadJournalLines(file.Get(), path, content, failure);
}

std::string LatestJournal(const std::string& folder, const std::string& listPath, const std::string& messageName)
{
    std::vector<std::string> names;
    if (DIR* dir = ::opendir(folder.c_str())) {
        while (const dirent* entry = ::readdir(dir)) {
            const std::string_view name = entry->d_name;
            if (name.size() > 8 && name.substr(name.size() - 8) == ".journal")
                names.emplace_back(name);
        }
        ::closedir(dir);
    }
    // Names begin with the time they were made: the last in name order is the latest.
    std::sort(names.rbegin(), names.rend());
    for (const std::string& name : names) {
        const std::string path = folder + "/" + name;
        CFileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        if (!file.IsOpen() || !GetFileStatus(path).exists || GetFileStatus(path).isFolder)
            continue;
        CJournalLineReader reader(file.Get());
        std::string first, rest;
        int error = 0;
        if (!reader.Next(first, rest, error))
            first.swap(rest);
        const Json header = Json::parse(first, nullptr, false);
        if (header.is_object() && JsonBytes(header, "list") == listPath && JsonBytes(header, "message") == messageName)
            return path;
    }
    return "";
}
