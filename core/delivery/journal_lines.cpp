// The lines of a journal as its writer and its readers share them (journal_lines.h).
#include "delivery/journal_lines.h"

#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <charconv>
#include <fstream>
#include <sstream>

namespace {

// Consumes `prefix` only when the text starts with it; on a mismatch `text` is left as it was.
bool TakePrefix(std::string_view& text, std::string_view prefix)
{
    if (text.substr(0, prefix.size()) != prefix)
        return false;
    text.remove_prefix(prefix.size());
    return true;
}

// Reads an optional minus sign and digits; no digits, or a value beyond int64_t, fails and leaves
// `text` untouched, so the caller's match simply stops there.
bool TakeNumber(std::string_view& text, std::int64_t& value)
{
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end == text.data())
        return false;
    text.remove_prefix(static_cast<std::size_t>(end - text.data()));
    return true;
}

// Printable ASCII other than the quote and the backslash, the bytes JSON takes as they are.
constexpr bool NeedsNoEscape(unsigned char byte) { return byte >= 0x20 && byte < 0x80 && byte != '"' && byte != '\\'; }

}  // namespace

void AppendNumber(std::string& out, std::int64_t value)
{
    // 24 characters hold any int64_t: at most 19 digits and a sign.
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    out.append(digits, end);
}

Own OwnHanding(std::string_view text, std::int64_t& number, std::int64_t& at, std::int64_t& count)
{
    // The fields must come in the writer's own order:
    // {"copy":3,"state":"handing","at":5000,"rcpt":2} gives Handing with 3, 5000 and 2; a copy
    // line with another state gives OtherState, so the caller drops it without parsing.
    if (!(TakePrefix(text, "{\"copy\":") && TakeNumber(text, number) && TakePrefix(text, ",\"state\":\"")))
        return Own::No;
    if (!TakePrefix(text, "handing\""))
        return Own::OtherState;
    // The line must end right after the count: any further field or spacing makes it No, and the
    // caller falls back to a parser.
    return TakePrefix(text, ",\"at\":") && TakeNumber(text, at) && TakePrefix(text, ",\"rcpt\":") &&
                   TakeNumber(text, count) && text == "}"
               ? Own::Handing
               : Own::No;
}

// The lines are built by hand rather than through a document, as a copy's line is written for
// every copy.
void AppendJson(std::string& out, std::string_view bytes)
{
    static const char hex[] = "0123456789abcdef";
    out += '"';
    // Addresses and replies are mostly plain: their runs of bytes that need no escape go in whole.
    while (!bytes.empty()) {
        std::size_t plain = 0;
        // Bytes are scanned as unsigned, so those from 0x80 up are escaped below rather than
        // copied.
        while (plain < bytes.size() && NeedsNoEscape(static_cast<unsigned char>(bytes[plain])))
            ++plain;
        out.append(bytes.data(), plain);
        bytes.remove_prefix(plain);
        if (bytes.empty())
            break;
        const char c = bytes.front();
        bytes.remove_prefix(1);
        const auto byte = static_cast<unsigned char>(c);
        if (byte == '"' || byte == '\\') {
            out += '\\';
            out += c;
        } else if (byte < 0x20) {
            out += "\\u00";
            out += hex[byte >> 4];
            out += hex[byte & 15];
        } else {
            // A byte from 0x80 up becomes the two-byte UTF-8 of the character with that number:
            // 0xE9 is written as C3 A9, one JSON character per byte, which JournalBytes turns
            // back.
            out += static_cast<char>(0xC0 | (byte >> 6));
            out += static_cast<char>(0x80 | (byte & 0x3F));
        }
    }
    out += '"';
}

// Anything that is not a string reads as "", as a missing key does.
std::string JsonBytes(const Json& value) { return value.is_string() ? JournalBytes(value.get_ref<const std::string&>()) : ""; }

std::string JsonBytes(const Json& object, const char* key)
{
    const auto found = object.find(key);
    return found == object.end() ? "" : JsonBytes(*found);
}

int JsonInt(const Json& object, const char* key)
{
    const auto found = object.find(key);
    if (found == object.end())
        return 0;
    if (found->is_number_integer()) {
        const long long value = found->get<long long>();
        // An integer outside int's range reads as 0, as a missing or non-numeric field does.
        return value >= INT32_MIN && value <= INT32_MAX ? static_cast<int>(value) : 0;
    }
    if (found->is_number_float()) {
        // A float counts only when whole: 3.0 reads as 3, 3.5 as 0.
        const double value = found->get<double>();
        return value == static_cast<double>(static_cast<int>(value)) ? static_cast<int>(value) : 0;
    }
    return 0;
}

bool JsonTrue(const Json& object, const char* key)
{
    const auto found = object.find(key);
    return found != object.end() && found->is_boolean() && found->get<bool>();
}

std::string JournalBytes(std::string_view text)
{
    std::string bytes;
    bytes.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        // The sequence's length is judged by its lead byte; only two-byte sequences are decoded:
        // C3 A9 gives (0x03 << 6) | 0x29 = 0xE9. Longer ones, and a two-byte lead at the very end,
        // each become one '?', and their whole length is skipped.
        const std::size_t length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
        if (length == 1)
            bytes += static_cast<char>(lead);
        else if (length == 2 && i + 1 < text.size())
            bytes += static_cast<char>(((lead & 0x1F) << 6) | (static_cast<unsigned char>(text[i + 1]) & 0x3F));
        else
            bytes += '?';
        i += length;
    }
    return bytes;
}

const char* StateName(CJournalCopy::State state)
{
    switch (state) {
    case CJournalCopy::State::Handing: return "handing";
    case CJournalCopy::State::Delivered: return "delivered";
    case CJournalCopy::State::Discarded: return "discarded";
    case CJournalCopy::State::Failed: return "failed";
    case CJournalCopy::State::Abandoned: return "abandoned";
    }
    return "?";
}

std::string Locker(int fd)
{
    struct stat status {};
    // "?" stands for a holder that cannot be told, here and when /proc/locks names none.
    if (::fstat(fd, &status) != 0)
        return "?";
    std::ostringstream id;
    id << std::hex;
    // The width applies only to the next value, so it is set again for the minor number; the inode
    // is written in decimal.
    id.width(2);
    id.fill('0');
    id << major(status.st_dev) << ':';
    id.width(2);
    id << minor(status.st_dev) << ':' << std::dec << status.st_ino;
    // A stacked file system (overlayfs) may list the lock under the device beneath it: the inode
    // alone is the next best.
    const std::string inode = ":" + std::to_string(status.st_ino);
    std::string sameInode = "?";
    std::ifstream locks("/proc/locks");
    for (std::string entry; std::getline(locks, entry);) {
        std::istringstream fields(entry);
        std::string number, kind, mode, access, pid, file;
        fields >> number >> kind;
        // A waiter's line carries "->" where the lock's kind stands, and it does not hold the
        // lock, so it is skipped before its fields are read.
        if (kind == "->")   // a waiter, not a holder
            continue;
        fields >> mode >> access >> pid >> file;
        if (kind != "FLOCK")
            continue;
        if (file == id.str())
            return pid;
        // The first FLOCK whose file field ends in this inode is kept, and returned only when no
        // entry names the exact device.
        if (sameInode == "?" && file.size() > inode.size() && file.compare(file.size() - inode.size(), inode.size(), inode) == 0)
            sameInode = pid;
    }
    return sameInode;
}

int TakeLock(int fd, int kind)
{
    // Never waits: a lock another run holds returns its errno at once; only an interrupted call is
    // tried again.
    while (::flock(fd, kind | LOCK_NB) != 0) {
        if (errno != EINTR)
            return errno;
    }
    return 0;
}
