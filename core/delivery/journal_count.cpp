// Counting the hand-overs of every journal in a folder for the sending limits (journal.h): read
// without a lock, most lines without a parser.
#include "delivery/journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "delivery/journal_lines.h"
#include "delivery/sending_limits.h"
#include "platform/files.h"
#include "platform/text.h"

namespace {

// When a "handing" line's copy went and to how many recipients; false for any other line. Read
// as this program writes it, without a parser; a line written otherwise (by hand) is parsed.
bool HandOver(std::string_view text, std::int64_t& at, int& recipients)
{
    if (text.find('\0') != std::string_view::npos)   // being written
        return false;
    std::int64_t number = 0, count = 0;
    const Own own = OwnHanding(text, number, at, count);
    if (own == Own::OtherState)
        return false;
    if (own == Own::No) {
        // "handing" between quotes is only ever the state: inside any string its quotes are escaped.
        if (text.find("\"handing\"") == std::string_view::npos)
            return false;
        const Json line = Json::parse(text, nullptr, false);
        const auto stamp = line.is_object() ? line.find("at") : line.end();
        if (!line.is_object() || JsonBytes(line, "state") != "handing" || stamp == line.end() ||
            !stamp->is_number_integer())
            return false;
        at = stamp->get<std::int64_t>();
        // A copy went to one recipient at least.
        count = line.contains("rcpt") ? JsonInt(line, "rcpt") : 1;
    }
    recipients = static_cast<int>(std::clamp<std::int64_t>(count, 0, INT32_MAX));
    return true;
}

// Hands `each` the lines of the file open at `fd`, a chunk at a time, never holding the file:
// the first whole (the header), the others only when no longer than `longest` (a hand-over's line
// is short, a copy's end can be long). What follows the last '\n' (a line being written, the room
// taken ahead) is not a line. `each` returns false to stop. 0, or the errno of a failed read.
template <class Each>
int EachLine(int fd, std::size_t longest, Each each)
{
    std::vector<char> buffer(64 * 1024);
    std::string carried;        // a line's start, from the chunk before
    bool tooLong = false;       // the line under way is left out
    bool first = true;
    for (;;) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return errno;
        if (n == 0)
            return 0;
        const char* at = buffer.data();
        const char* const end = at + n;
        while (at < end) {
            const char* newline = static_cast<const char*>(std::memchr(at, '\n', static_cast<std::size_t>(end - at)));
            const char* stop = newline ? newline : end;
            if (!tooLong) {
                if (!first && carried.size() + static_cast<std::size_t>(stop - at) > longest) {
                    tooLong = true;
                    carried.clear();
                } else if (first && std::memchr(at, '\0', static_cast<std::size_t>(stop - at))) {
                    return 0;   // no header yet: room taken, its line not written
                } else if (!newline || !carried.empty()) {
                    carried.append(at, stop);
                }
            }
            if (!newline)
                break;
            if (!tooLong &&
                !each(carried.empty() ? std::string_view(at, static_cast<std::size_t>(newline - at)) : std::string_view(carried)))
                return 0;
            carried.clear();
            tooLong = first = false;
            at = newline + 1;
        }
    }
}

// Counts one journal into `handOvers`; false with `failure` when it cannot be read.
bool CountJournal(const std::string& path, const std::string& server, std::int64_t since,
                  std::vector<std::pair<std::int64_t, int>>& handOvers, std::string& failure)
{
    // Not blocking: a fifo by the name would otherwise hold the run.
    CFileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
    struct stat status {};
    int error = !file.IsOpen() ? errno : ::fstat(file.Get(), &status) != 0 ? errno : 0;
    if (error == 0 && S_ISDIR(status.st_mode))
        error = EISDIR;
    // Removed meanwhile, or a socket by the name: no journal.
    if (error == ENOENT || error == ENXIO)
        return true;
    if (error != 0) {
        failure = FillText(kTextJournalNotCounted, path, std::strerror(error));
        return false;
    }
    if (!S_ISREG(status.st_mode))
        return true;
    const std::int64_t modified = static_cast<std::int64_t>(status.st_mtim.tv_sec) * 1000 + status.st_mtim.tv_nsec / 1000000;
    if (since > modified + kTouchSlack)
        return true;
    // Read without its lock: a run may be writing it right now, and its last line may be
    // unfinished (left out).
    bool header = true;
    error = EachLine(file.Get(), 512, [&](std::string_view text) {
        if (header) {
            header = false;
            const Json line = Json::parse(text, nullptr, false);
            return line.is_object() && JsonBytes(line, "program") == "quillet" &&
                   JsonInt(line, "journal") == kJournalVersion && JsonBytes(line, "server") == server;
        }
        std::int64_t at = 0;
        int recipients = 0;
        if (HandOver(text, at, recipients) && at >= since)
            handOvers.emplace_back(at, recipients);
        return true;
    });
    if (error != 0) {
        failure = FillText(kTextJournalNotCounted, path, std::strerror(error));
        return false;
    }
    return true;
}

}  // namespace

bool CountHandOvers(const std::string& folder, const std::string& server, std::int64_t since,
                    CSendingLedger& ledger, std::string& failure)
{
    std::vector<std::string> names;
    if (const int error = FolderNames(folder, ".journal", names); error != 0) {
        if (error == ENOENT)
            return true;
        failure = FillText(kTextJournalsNotCounted, folder, std::strerror(error));
        return false;
    }
    std::vector<std::pair<std::int64_t, int>> handOvers;
    for (const std::string& name : names)
        if (!CountJournal(folder + "/" + name, server, since, handOvers, failure))
            return false;
    // The ledger takes hand-overs fastest in time order; runs at the same time interleave.
    std::sort(handOvers.begin(), handOvers.end());
    for (const auto& [at, recipients] : handOvers)
        ledger.Record(at, recipients);
    return true;
}
