// delivery/journal_lines.h: the journal's lines as its writer and its readers share them (the
// format journal.h describes): the version, texts as JSON strings of bytes, the handing line read
// without a parser, the state names, reading a file line by line, and the lock on it.
#pragma once

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "delivery/journal.h"

constexpr int kJournalVersion = 1;

using Json = nlohmann::json;

// Hand-overs are counted from journals whose modification time is at most this much older than
// the first moment counted: a journal's writer keeps it within kTouchEvery of its last hand-over.
constexpr std::int64_t kTouchEvery = 10 * 1000;
constexpr std::int64_t kTouchSlack = 60 * 1000;

void AppendNumber(std::string& out, std::int64_t value);

enum class Own { Handing, OtherState, No };

// A copy's line as this program writes it: a handing line's copy, time and envelope size read
// without a parser (the journal's commonest line), OtherState for another copy's line, No when
// the line is not in that form (a parser has to say).
Own OwnHanding(std::string_view text, std::int64_t& number, std::int64_t& at, std::int64_t& count);

// `bytes` as a JSON string, each byte one character: any path or reply survives exactly.
void AppendJson(std::string& out, std::string_view bytes);
// A JSON string's characters back as bytes (JournalBytes); "" for anything but a string, or a key
// that is missing.
std::string JsonBytes(const Json& value);
std::string JsonBytes(const Json& object, const char* key);
// An integer member, 0 when missing or not one.
int JsonInt(const Json& object, const char* key);
bool JsonTrue(const Json& object, const char* key);

const char* StateName(CJournalCopy::State state);

// The process holding the flock on `fd`'s file, from /proc/locks; "?" when it is not listed.
std::string Locker(int fd);
// Takes `fd`'s flock without waiting: 0, or why not (EWOULDBLOCK while another run holds it).
int TakeLock(int fd, int kind);

// Reads the journal open at `fd` (whose lock the caller holds) line by line, keeping of each copy
// only what a resume weighs; false with `failure` as ReadJournal says.
bool ReadJournalLines(int fd, const std::string& path, CJournalContent& content, std::string& failure);

// Reads a file a line at a time through one buffer, however long the file or its lines.
class CJournalLineReader {
public:
    explicit CJournalLineReader(int fd) : fd(fd), buffer(64 * 1024) {}
    // The next line without its '\n'; false at the end, with the bytes after the last '\n' in
    // `rest`, or with `error`.
    bool Next(std::string& line, std::string& rest, int& error)
    {
        line.clear();
        for (;;) {
            const char* begin = buffer.data() + at;
            const char* newline = static_cast<const char*>(std::memchr(begin, '\n', filled - at));
            if (newline) {
                line.append(begin, newline);
                at = static_cast<std::size_t>(newline - buffer.data()) + 1;
                return true;
            }
            line.append(begin, filled - at);
            at = filled = 0;
            const ssize_t n = ::read(fd, buffer.data(), buffer.size());
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                error = n < 0 ? errno : 0;
                rest.swap(line);
                line.clear();
                return false;
            }
            filled = static_cast<std::size_t>(n);
        }
    }
private:
    int fd;
    std::vector<char> buffer;
    std::size_t at = 0;
    std::size_t filled = 0;
};
