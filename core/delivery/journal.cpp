#include "delivery/journal.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string_view>
#include <vector>

#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

#include <nlohmann/json.hpp>

#include "platform/file_error.h"
#include "platform/files.h"
#include "platform/text.h"
#include "delivery/sending_limits.h"
#include "recipients/recipient_stream.h"
#include "recipients/recipient_table.h"

namespace {

constexpr int kJournalVersion = 1;

using Json = nlohmann::json;

// Hand-overs are counted from journals whose modification time is at most this much older than
// the first moment counted: a journal's writer keeps it within kTouchEvery of its last hand-over.
constexpr std::int64_t kTouchEvery = 10 * 1000;
constexpr std::int64_t kTouchSlack = 60 * 1000;

void AppendNumber(std::string& out, std::int64_t value)
{
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    out.append(digits, end);
}

bool TakePrefix(std::string_view& text, std::string_view prefix)
{
    if (text.substr(0, prefix.size()) != prefix)
        return false;
    text.remove_prefix(prefix.size());
    return true;
}

bool TakeNumber(std::string_view& text, std::int64_t& value)
{
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end == text.data())
        return false;
    text.remove_prefix(static_cast<std::size_t>(end - text.data()));
    return true;
}

enum class Own { Handing, OtherState, No };

// A copy's line as this program writes it: a handing line's copy, time and envelope size read
// without a parser (the journal's commonest line), OtherState for another copy's line, No when
// the line is not in that form (a parser has to say).
Own OwnHanding(std::string_view text, std::int64_t& number, std::int64_t& at, std::int64_t& count)
{
    if (!(TakePrefix(text, "{\"copy\":") && TakeNumber(text, number) && TakePrefix(text, ",\"state\":\"")))
        return Own::No;
    if (!TakePrefix(text, "handing\""))
        return Own::OtherState;
    return TakePrefix(text, ",\"at\":") && TakeNumber(text, at) && TakePrefix(text, ",\"rcpt\":") &&
                   TakeNumber(text, count) && text == "}"
               ? Own::Handing
               : Own::No;
}

constexpr bool NeedsNoEscape(unsigned char byte) { return byte >= 0x20 && byte < 0x80 && byte != '"' && byte != '\\'; }

// `bytes` as a JSON string, each byte one character: any path or reply survives exactly. The
// lines are built by hand rather than through a document, as a copy's line is written for every
// copy.
void AppendJson(std::string& out, std::string_view bytes)
{
    static const char hex[] = "0123456789abcdef";
    out += '"';
    // Addresses and replies are mostly plain: their runs of bytes that need no escape go in whole.
    while (!bytes.empty()) {
        std::size_t plain = 0;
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
            out += static_cast<char>(0xC0 | (byte >> 6));
            out += static_cast<char>(0x80 | (byte & 0x3F));
        }
    }
    out += '"';
}

std::string Bytes(const Json& value) { return value.is_string() ? JournalBytes(value.get_ref<const std::string&>()) : ""; }

std::string Bytes(const Json& object, const char* key)
{
    const auto found = object.find(key);
    return found == object.end() ? "" : Bytes(*found);
}

int Int(const Json& object, const char* key)
{
    const auto found = object.find(key);
    if (found == object.end())
        return 0;
    if (found->is_number_integer()) {
        const long long value = found->get<long long>();
        return value >= INT32_MIN && value <= INT32_MAX ? static_cast<int>(value) : 0;
    }
    if (found->is_number_float()) {
        const double value = found->get<double>();
        return value == static_cast<double>(static_cast<int>(value)) ? static_cast<int>(value) : 0;
    }
    return 0;
}

bool True(const Json& object, const char* key)
{
    const auto found = object.find(key);
    return found != object.end() && found->is_boolean() && found->get<bool>();
}

// A line's first character, as a reply's class, without building the reply.
std::string_view ReplyClass(const Json& reply)
{
    if (!reply.is_string())
        return {};
    const std::string& text = reply.get_ref<const std::string&>();
    if (text.empty())
        return {};
    return static_cast<unsigned char>(text[0]) < 0x80 ? std::string_view(text.data(), 1) : std::string_view("?");
}

std::string Hex(const unsigned char (&digest)[SHA256_DIGEST_LENGTH])
{
    static const char hex[] = "0123456789abcdef";
    std::string text;
    for (unsigned char byte : digest) {
        text += hex[byte >> 4];
        text += hex[byte & 0xF];
    }
    return text;
}

// OpenSSL's SHA-256 uses the processor's SHA instructions: a large recipient file is hashed at every
// run, and Qt's portable one took a fifth of a short run's time. The direct form, not EVP: fetching
// a digest through the providers costs a short run more than hashing its files.
std::string Sha256(const std::string& file)
{
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return "";
    SHA256_CTX context;
    SHA256_Init(&context);
    std::vector<char> buffer(1 << 16);
    bool good = true;
    for (ssize_t n; good && (n = ::read(fd, buffer.data(), buffer.size())) != 0;) {
        if (n > 0)
            SHA256_Update(&context, buffer.data(), static_cast<std::size_t>(n));
        else
            good = errno == EINTR;
    }
    ::close(fd);
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256_Final(digest, &context);
    return good ? Hex(digest) : "";
}

// What a run sends of the definition itself: its fields, its attachment paths and its body, each
// after its length so that no two definitions run together alike. Not the file's bytes: the
// settings dialog's OK writes every message file again, with a new Date line and the header block
// in its own order, and the copies it makes are the same.
std::string DefinitionSha256(const CMailMessage& message)
{
    SHA256_CTX context;
    SHA256_Init(&context);
    auto add = [&context](std::string_view field) {
        const std::string length = std::to_string(field.size()) + ":";
        SHA256_Update(&context, length.data(), length.size());
        SHA256_Update(&context, field.data(), field.size());
    };
    for (const std::string* field : {&message.from, &message.to, &message.subject, &message.cc, &message.bcc,
                                     &message.organization, &message.replyTo, &message.readReceiptTo,
                                     &message.returnReceiptTo, &message.customHeaders})
        add(*field);
    add(message.urgent ? "urgent" : "normal");
    add(std::to_string(message.attachments.size()));
    for (const std::string& path : message.attachments)
        add(path);
    add(message.body);
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256_Final(digest, &context);
    return Hex(digest);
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

// The journal's window (the part of the file mapped, where lines go) and the steps its room is
// taken in: the first, and the largest, at which taking room stops doubling.
const std::size_t kPage = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
constexpr std::size_t kWindow = 1024 * 1024;
constexpr std::size_t kFirstStep = 16 * 1024;
constexpr std::size_t kLargestStep = 4 * 1024 * 1024;

// Where the last whole line ends. After a crash the lines may be followed by one cut short and by
// the zeros of the room taken ahead; no line holds a zero byte. Read from the end, in chunks, so
// a long journal is not read whole.
std::size_t LinesEnd(int fd, int& error)
{
    struct stat status {};
    if (::fstat(fd, &status) != 0) {
        error = errno;
        return 0;
    }
    std::vector<char> chunk(64 * 1024);
    bool zeros = true;
    std::size_t end = static_cast<std::size_t>(status.st_size);
    while (end > 0) {
        const std::size_t start = end > chunk.size() ? end - chunk.size() : 0;
        std::size_t got = 0;
        while (got < end - start) {
            const ssize_t n = ::pread(fd, chunk.data() + got, end - start - got, static_cast<off_t>(start + got));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                error = n < 0 ? errno : EIO;
                return 0;
            }
            got += static_cast<std::size_t>(n);
        }
        for (std::size_t i = end - start; i > 0; --i) {
            if (zeros && chunk[i - 1] == '\0')
                continue;
            zeros = false;
            if (chunk[i - 1] == '\n')
                return start + i;
        }
        end = start;
    }
    return 0;
}

// Reads a file a line at a time through one buffer, however long the file or its lines.
class CLineReader {
public:
    explicit CLineReader(int fd) : fd(fd), buffer(64 * 1024) {}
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

// The process holding the flock on `fd`'s file, from /proc/locks; "?" when it is not listed.
std::string Locker(int fd)
{
    struct stat status {};
    if (::fstat(fd, &status) != 0)
        return "?";
    std::ostringstream id;
    id << std::hex;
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
        if (kind == "->")   // a waiter, not a holder
            continue;
        fields >> mode >> access >> pid >> file;
        if (kind != "FLOCK")
            continue;
        if (file == id.str())
            return pid;
        if (sameInode == "?" && file.size() > inode.size() && file.compare(file.size() - inode.size(), inode.size(), inode) == 0)
            sameInode = pid;
    }
    return sameInode;
}

// Takes `fd`'s flock without waiting: 0, or why not (EWOULDBLOCK while another run holds it).
int TakeLock(int fd, int kind)
{
    while (::flock(fd, kind | LOCK_NB) != 0) {
        if (errno != EINTR)
            return errno;
    }
    return 0;
}

// Reads the journal open at `fd` (whose lock the caller holds) line by line, keeping of each copy
// only what a resume weighs.
// The first line: what the run sent and from which files.
void ReadHeader(const Json& line, CJournalHeader& header)
{
    header.listPath = Bytes(line, "list");
    header.messageName = Bytes(line, "message");
    header.recipients = Bytes(line, "recipients");
    header.recipientsFile = Bytes(line, "recipientsFile");
    header.copySize = Int(line, "copySize");
    header.server = Bytes(line, "server");
    header.from = Bytes(line, "from");
    const auto sources = line.find("sources");
    if (sources != line.end() && sources->is_array())
        for (const Json& source : *sources)
            if (source.is_object())
                header.sources.push_back({Bytes(source, "file"), Bytes(source, "sha256")});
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
    const int number = Int(line, "copy");
    if (number <= 0)
        return;
    const std::string state = Bytes(line, "state");
    CJournalCopy& copy = NewLine(copies, number);
    for (auto s : {CJournalCopy::State::Handing, CJournalCopy::State::Delivered, CJournalCopy::State::Discarded,
                   CJournalCopy::State::Failed, CJournalCopy::State::Abandoned})
        if (state == StateName(s))
            copy.state = s;
    copy.fateUnknown = True(line, "unknown");
    const auto recipients = line.find("recipients");
    if (recipients != line.end() && recipients->is_array())
        for (const Json& pair : *recipients)
            copy.recipients.Add(pair.is_array() && !pair.empty() ? Bytes(pair[0]) : std::string(),
                                pair.is_array() && pair.size() > 1 ? ReplyClass(pair[1]) : std::string_view());
}

// What follows the last whole line is at most a line cut short and the zeros of the room taken
// ahead.
bool CutShortAtMost(const std::string& rest)
{
    const std::size_t zeros = rest.find('\0');
    return rest.empty() || (zeros != std::string::npos && rest.find_first_not_of('\0', zeros) == std::string::npos);
}

bool ReadLines(int fd, const std::string& path, CJournalContent& content, std::string& failure)
{
    content = CJournalContent();
    CLineReader reader(fd);
    std::string text, rest;
    int error = 0;
    int lineNumber = 0;
    std::string notJson;   // the first failure to parse; a journal cut short says so first
    while (reader.Next(text, rest, error)) {
        ++lineNumber;
        if (!notJson.empty())
            continue;
        // Room is taken ahead and left as zeros, and no line holds a zero byte: a line with one
        // was not written by a run.
        // Half the lines are handing lines: read as written, they need no parser.
        std::int64_t number = 0, at = 0, count = 0;
        if (lineNumber > 1 && OwnHanding(text, number, at, count) == Own::Handing) {
            if (number > 0 && number <= INT32_MAX)
                NewLine(content.copies, static_cast<int>(number));
            continue;
        }
        Json line = text.find('\0') == std::string::npos ? Json::parse(text, nullptr, false) : Json();
        if (!line.is_object()) {
            notJson = FillText(kTextJournalNotJson, path, std::to_string(lineNumber));
            continue;
        }
        if (lineNumber == 1) {
            if (Bytes(line, "program") != "quillet" || Int(line, "journal") != kJournalVersion) {
                failure = FillText(kTextJournalForeign, path);
                return false;
            }
            ReadHeader(line, content.header);
            continue;
        }
        if (line.contains("end")) {
            content.ended = true;
            content.outcome = Bytes(line, "end");
            continue;
        }
        if (line.contains("resumed")) {
            content.ended = false;
            continue;
        }
        ReadCopy(line, content.copies);
    }
    if (error != 0) {
        failure = FileErrorText(error, path);
        return false;
    }
    // After a crash the lines may be followed by one cut short and by the zeros of the room taken
    // ahead: that line was never finished and counts for nothing. Anything else after the last
    // line means the journal is not whole.
    if (!CutShortAtMost(rest)) {
        failure = FillText(kTextJournalTruncated, path);
        return false;
    }
    if (!notJson.empty()) {
        failure = notJson;
        return false;
    }
    if (lineNumber == 0) {
        failure = FillText(kTextJournalForeign, path);
        return false;
    }
    return true;
}

// Data went out for the copy, or a server accepted one of its recipients.
bool MayHaveReached(const CCopyOutcome& outcome)
{
    if (outcome.end == CCopyOutcome::End::Delivered || outcome.end == CCopyOutcome::End::Abandoned ||
        outcome.fateUnknown || !outcome.dataReply.empty())
        return true;
    return std::any_of(outcome.replies.begin(), outcome.replies.end(),
                       [](const std::string& reply) { return !reply.empty() && reply[0] == '2'; });
}

}  // namespace

std::string JournalBytes(std::string_view text)
{
    std::string bytes;
    bytes.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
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

std::vector<CJournalSource> Fingerprint(const CMailMessage& message, const std::string& recipientsFile)
{
    std::vector<std::string> files{message.filePath};
    if (!recipientsFile.empty())
        files.push_back(recipientsFile);
    // A personalized run's attachment paths may name table columns: every row's own file counts.
    std::set<std::string> attachments;
    const std::shared_ptr<CRecipientSource> recipients = RecipientsOf(message);
    if (!recipients->Personalized() || message.attachments.empty()) {
        attachments.insert(message.attachments.begin(), message.attachments.end());
    } else {
        // Read as the run reads them: a table is never held whole. One that cannot be read
        // fingerprints the rows read, and the run itself meets the failure.
        CRecipient recipient;
        std::string failure;
        bool read = recipients->Seek(0, failure);
        while (read && recipients->Next(recipient, failure)) {
            for (const std::string& attachment : message.attachments) {
                std::string path = attachment;
                SubstituteFields(recipients->Header(), &recipient.row, path);
                attachments.insert(std::move(path));
            }
        }
    }
    files.insert(files.end(), attachments.begin(), attachments.end());
    std::vector<CJournalSource> sources;
    sources.push_back({message.filePath, DefinitionSha256(message), true});
    for (auto file = files.begin() + 1; file != files.end(); ++file)
        sources.push_back({*file, Sha256(*file)});
    return sources;
}

std::optional<std::string> ChangedSince(const CJournalHeader& header, const std::vector<CJournalSource>& now, int copySize)
{
    for (std::size_t i = 0; i < std::max(now.size(), header.sources.size()); ++i) {
        const bool same = i < now.size() && i < header.sources.size() && now[i].path == header.sources[i].path &&
                          (now[i].sha256 == header.sources[i].sha256 ||
                           // Journals of earlier versions fingerprinted the message file whole.
                           (now[i].definition && Sha256(now[i].path) == header.sources[i].sha256));
        if (!same)
            return i < header.sources.size() ? header.sources[i].path : now[i].path;
    }
    if (header.copySize != copySize)
        return "the copy size";
    return std::nullopt;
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
    return ReadLines(file.Get(), path, content, failure);
}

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
        if (!line.is_object() || Bytes(line, "state") != "handing" || stamp == line.end() ||
            !stamp->is_number_integer())
            return false;
        at = stamp->get<std::int64_t>();
        // A copy went to one recipient at least.
        count = line.contains("rcpt") ? Int(line, "rcpt") : 1;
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
            return line.is_object() && Bytes(line, "program") == "quillet" &&
                   Int(line, "journal") == kJournalVersion && Bytes(line, "server") == server;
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

namespace {

bool Settled(const CJournalCopy& line, std::string_view reply)
{
    return !reply.empty() && (reply[0] == '5' || (reply[0] == '2' && line.state == CJournalCopy::State::Delivered));
}

}  // namespace

CResumePlan PlanResume(const CJournalContent& content, int copies, bool resendUnknown)
{
    CResumePlan plan;
    for (const auto& [number, copy] : content.copies) {
        plan.accepted += copy.state == CJournalCopy::State::Delivered;
        const bool fateUnknown = copy.state == CJournalCopy::State::Handing || copy.fateUnknown;
        if (fateUnknown)
            plan.unknown.push_back(number);
        if (!MaySendAgain(fateUnknown, resendUnknown)) {
            plan.taken.insert(number);
            continue;
        }
        std::vector<const CJournalCopy*> lines;
        for (const CJournalCopy& line : copy.earlier)
            lines.push_back(&line);
        lines.push_back(&copy);
        std::set<std::string> done;
        bool all = false;
        for (const CJournalCopy* line : lines)
            for (const auto& [address, reply] : line->recipients) {
                all = true;
                if (Settled(*line, reply))
                    done.insert(std::string(address));
            }
        for (const CJournalCopy* line : lines)
            for (const auto& [address, reply] : line->recipients)
                all = all && done.count(std::string(address)) != 0;
        // Only a copy some of whose addresses are settled needs them: a whole one is left out.
        if (all)
            plan.taken.insert(number);
        else if (!done.empty())
            plan.settled[number] = std::move(done);
    }
    for (int number = 1; number <= copies; ++number)
        plan.left += plan.taken.count(number) == 0;
    return plan;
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
        CLineReader reader(file.Get());
        std::string first, rest;
        int error = 0;
        if (!reader.Next(first, rest, error))
            first.swap(rest);
        const Json header = Json::parse(first, nullptr, false);
        if (header.is_object() && Bytes(header, "list") == listPath && Bytes(header, "message") == messageName)
            return path;
    }
    return "";
}

CJournal::~CJournal() { Close(); }

void CJournal::Close()
{
    StopSyncing();
    Unmap();
    // Closing the last descriptor of the file drops the lock.
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

std::string CJournal::Now() const
{
    const std::time_t now = platform.Now();
    std::tm utc {};
    ::gmtime_r(&now, &utc);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return stamp;
}

bool CJournal::OpenLocked(const std::string& journal, std::string& failure)
{
    path = journal;
    fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        failure = FileErrorText(errno, path);
        return false;
    }
    // Taken before the file is touched: a run still writing it keeps what it wrote. A lock file
    // that older versions left beside it says nothing.
    const int error = TakeLock(fd, LOCK_EX);
    if (error != 0) {
        failure = error == EWOULDBLOCK ? FillText(kTextJournalLocked, path, Locker(fd))
                                       : FillText(kTextJournalNotWritten, path, std::strerror(error));
        Close();
        return false;
    }
    return true;
}

bool CJournal::Create(const std::string& folder, const CJournalHeader& header, std::string& failure)
{
    const int madeError = folder.empty() ? ENOENT : MakeFolders(folder);
    if (madeError != 0) {
        failure = FillText(kTextJournalNotWritten, folder.empty() ? std::string("$HOME") : folder,
                           std::strerror(madeError));
        return false;
    }
    const std::string started = Now();
    std::string stamp;
    for (char c : started)
        if (c != '-' && c != ':')
            stamp += c;
    stamp += "-" + std::to_string(getpid());
    // Two runs of one process within a second get names of their own.
    for (int n = 0; fd < 0 && n < 1000; ++n) {
        path = folder + "/" + stamp + (n ? "-" + std::to_string(n) : std::string()) + ".journal";
        fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST)
            break;
    }
    if (fd < 0) {
        failure = FillText(kTextJournalNotWritten, path, std::strerror(errno));
        return false;
    }
    if (const int error = TakeLock(fd, LOCK_EX)) {
        failure = FillText(kTextJournalNotWritten, path, std::strerror(error));
        Close();
        return false;
    }
    StartSyncing();
    // The keys in name order, as the first versions wrote them.
    std::string first = "{\"copySize\":" + std::to_string(header.copySize);
    if (!header.from.empty()) {
        first += ",\"from\":";
        AppendJson(first, header.from);
    }
    first += ",\"journal\":" + std::to_string(kJournalVersion) + ",\"list\":";
    AppendJson(first, header.listPath);
    first += ",\"message\":";
    AppendJson(first, header.messageName);
    first += ",\"program\":\"quillet\",\"recipients\":";
    AppendJson(first, header.recipients);
    if (!header.recipientsFile.empty()) {
        first += ",\"recipientsFile\":";
        AppendJson(first, header.recipientsFile);
    }
    if (!header.server.empty()) {
        first += ",\"server\":";
        AppendJson(first, header.server);
    }
    first += ",\"sources\":[";
    for (std::size_t i = 0; i < header.sources.size(); ++i) {
        first += i ? ",{\"file\":" : "{\"file\":";
        AppendJson(first, header.sources[i].path);
        first += ",\"sha256\":";
        AppendJson(first, header.sources[i].sha256);
        first += '}';
    }
    first += "],\"started\":";
    AppendJson(first, started);
    first += "}\n";
    return Write(first, failure);
}

bool CJournal::Open(const std::string& journal, CJournalContent& content, std::string& failure)
{
    content = CJournalContent();
    if (!OpenLocked(journal, failure))
        return false;
    if (!ReadLines(fd, path, content, failure)) {
        Close();
        return false;
    }
    return true;
}

bool CJournal::Resume(const std::string& journal, std::string& failure)
{
    if (fd < 0 || journal != path) {
        Close();
        if (!OpenLocked(journal, failure))
            return false;
    }
    // Lines go on after the last whole one; what a crash left after it (a line cut short, the
    // room taken ahead) goes, and room is taken again as lines come.
    int error = 0;
    length = LinesEnd(fd, error);
    if (error == 0 && ::ftruncate(fd, static_cast<off_t>(length)) != 0)
        error = errno;
    if (error != 0) {
        failure = FillText(kTextJournalNotWritten, path, std::strerror(error));
        return false;
    }
    allocated = length;
    StartSyncing();
    std::string resumed = "{\"resumed\":";
    AppendJson(resumed, Now());
    resumed += "}\n";
    return Write(resumed, failure);
}

bool CJournal::Write(const std::string& line, std::string& failure)
{
    const int error = fd < 0 ? EBADF : syncError.load();
    if (error != 0) {
        failure = FillText(kTextJournalNotWritten, path, std::strerror(error));
        return false;
    }
    // One byte more than the line is always free: a line a crash cuts short is followed by a zero.
    const std::size_t needed = length + line.size() + 1;
    if (needed > allocated && !Reserve(needed, failure))
        return false;
    if ((!window || needed > windowStart + windowSize) && !Map(needed, failure))
        return false;
    std::memcpy(window + (length - windowStart), line.data(), line.size());
    length += line.size();
    unsynced = true;
    return true;
}

bool CJournal::Reserve(std::size_t needed, std::string& failure)
{
    // The file grows in steps taken ahead of the lines, doubling up to a bound: taking the room
    // is where a full disk shows, before the copy that would not fit.
    std::size_t size = allocated + std::clamp(allocated, kFirstStep, kLargestStep);
    size = (std::max(size, needed) + kPage - 1) / kPage * kPage;
    const int error = ::posix_fallocate(fd, static_cast<off_t>(allocated), static_cast<off_t>(size - allocated));
    if (error != 0) {
        failure = FillText(kTextJournalNotWritten, path, std::strerror(error));
        return false;
    }
    allocated = size;
    return true;
}

bool CJournal::Map(std::size_t needed, std::string& failure)
{
    // A line is a copy into memory the kernel shares with the file: written when it is copied,
    // without a system call. Only the file's end is mapped, in a window that moves on as lines
    // fill it, so a long run's journal never piles up in the run's memory. The window may reach
    // past the file's end; no line goes beyond the room taken.
    const std::size_t start = length / kPage * kPage;
    const std::size_t size = std::max(kWindow, (needed - start + kPage - 1) / kPage * kPage);
    void* moved = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, static_cast<off_t>(start));
    if (moved == MAP_FAILED) {
        failure = FillText(kTextJournalNotWritten, path, std::strerror(errno));
        return false;
    }
    // The old window's lines stay in the page cache as they were: reaching the disk is the
    // syncer's fdatasync, which covers the whole file, mapped or not.
    Unmap();
    window = static_cast<char*>(moved);
    windowStart = start;
    windowSize = size;
    return true;
}

void CJournal::Unmap()
{
    if (window)
        ::munmap(window, windowSize);
    window = nullptr;
    windowStart = windowSize = 0;
}

void CJournal::StartSyncing()
{
    // Lines reach the disk within a second of being written, however quiet the run is, and the
    // run itself never waits for the disk.
    syncer = std::thread([this] {
        std::unique_lock<std::mutex> guard(syncLock);
        while (!syncStop.wait_for(guard, std::chrono::seconds(1), [this] { return stopSyncing; })) {
            if (unsynced.exchange(false) && ::fdatasync(fd) != 0 && syncError.load() == 0)
                syncError = errno;
        }
    });
}

void CJournal::StopSyncing()
{
    if (!syncer.joinable())
        return;
    {
        std::lock_guard<std::mutex> guard(syncLock);
        stopSyncing = true;
    }
    syncStop.notify_all();
    syncer.join();
}

bool CJournal::CopyHanding(const CCopyJob& job, std::string& failure)
{
    const std::int64_t at = platform.NowMilliseconds();
    line.assign("{\"copy\":");
    AppendNumber(line, job.number);
    line.append(",\"state\":\"handing\",\"at\":");
    AppendNumber(line, at);
    line.append(",\"rcpt\":");
    AppendNumber(line, static_cast<std::int64_t>(job.envelope.size()));
    line.append("}\n");
    if (!Write(line, failure))
        return false;
    // Counting skips journals by their modification time, which a write through the mapping may
    // leave behind (tmpfs never moves it, other file systems at the first write after a sync): it
    // is kept within kTouchEvery of the last hand-over, by the journal's own clock.
    if (at < touched || at >= touched + kTouchEvery)
        Touch(at);
    return true;
}

void CJournal::Touch(std::int64_t at)
{
    touched = at;
    const timespec times[2] = {{0, UTIME_OMIT}, {static_cast<std::time_t>(at / 1000), static_cast<long>(at % 1000) * 1000000}};
    // A time that cannot be set leaves the journal read anyway, only later: nothing to fail for.
    ::futimens(fd, times);
}

bool CJournal::CopyEnded(const CCopyJob& job, std::string& failure)
{
    const CCopyOutcome& outcome = job.outcome;
    if (MayHaveReached(outcome))
        ++handed;
    CJournalCopy::State state = CJournalCopy::State::Delivered;
    switch (outcome.end) {
    case CCopyOutcome::End::Delivered: state = CJournalCopy::State::Delivered; break;
    case CCopyOutcome::End::Discarded: state = CJournalCopy::State::Discarded; break;
    case CCopyOutcome::End::Failed: state = CJournalCopy::State::Failed; break;
    case CCopyOutcome::End::Abandoned: state = CJournalCopy::State::Abandoned; break;
    }
    line.assign("{\"copy\":").append(std::to_string(job.number)).append(",\"state\":\"");
    line.append(StateName(state)).append("\",\"recipients\":[");
    // The run's own recipients start each group of the envelope; a personalized copy's Cc and
    // Bcc addresses follow its recipient.
    std::size_t recipient = job.copy.first;
    bool groupStart = true;
    for (std::size_t i = 0; i < job.envelope.size(); ++i) {
        const std::string_view reply = i < outcome.replies.size() ? std::string_view(outcome.replies[i]) : "";
        line += i ? ",[" : "[";
        AppendJson(line, job.envelope[i]);
        line += ',';
        AppendJson(line, reply);
        line += ']';
        if (groupStart && job.attempt > 0) {
            // A retry settles what an earlier attempt left: a recipient it delivers to is no longer
            // refused, and one refused again is listed once.
            const auto listed = std::find(refused.begin(), refused.end(), recipient);
            if (listed != refused.end())
                refused.erase(listed);
        }
        if (groupStart && !reply.empty() && reply[0] != '2')
            refused.push_back(recipient);
        groupStart = i >= job.endsRecipient.size() || job.endsRecipient[i];
        if (groupStart)
            ++recipient;
    }
    line += ']';
    if (!outcome.dataReply.empty()) {
        line += ",\"data\":";
        AppendJson(line, outcome.dataReply);
    }
    if (outcome.fateUnknown) {
        line += ",\"unknown\":true";
        unknown.insert(job.number);
    } else {
        unknown.erase(job.number);
    }
    line += "}\n";
    return Write(line, failure);
}

bool CJournal::End(const std::string& outcome, const std::string& text, std::string& failure)
{
    std::string last = "{\"end\":";
    AppendJson(last, outcome);
    last += ",\"text\":";
    AppendJson(last, text);
    last += "}\n";
    const bool written = Write(last, failure);
    StopSyncing();
    Unmap();
    // The room taken ahead goes: the file ends with its last line.
    const bool synced = fd >= 0 && ::ftruncate(fd, static_cast<off_t>(length)) == 0 && ::fsync(fd) == 0;
    if (written && !synced)
        failure = FillText(kTextJournalNotWritten, path, std::strerror(errno));
    // Truncating set the modification time by the system's clock: back to the journal's own.
    if (fd >= 0 && touched != INT64_MIN)
        Touch(platform.NowMilliseconds());
    Close();
    return written && synced;
}

std::string WriteRefusedList(const CJournal& journal, const CMailMessage& message, std::string& failure)
{
    if (journal.Refused().empty())
        return "";
    const std::shared_ptr<CRecipientSource> recipients = RecipientsOf(message);
    const bool personalized = recipients->Personalized();
    const std::string& delimiter = recipients->Delimiter();
    auto row = [&](std::string& content, const std::vector<std::string>& cells) {
        for (std::size_t i = 0; i < cells.size(); ++i)
            content += (i ? delimiter : std::string()) + cells[i];
        content += "\r\n";
    };
    std::string content;
    if (personalized) {
        content = "Delimiter=" + (delimiter == "\t" ? std::string("\\t") : delimiter) + "\r\n";
        row(content, recipients->Header());
    }
    // The refused are read again from the recipients in their order (a table is not held), then
    // listed in the order they were refused.
    std::map<std::size_t, std::string> lines;
    for (std::size_t index : journal.Refused())
        lines.emplace(index, std::string());
    CRecipient recipient;
    std::string readFailure;
    for (auto& [index, line] : lines) {
        if (!recipients->Seek(index, readFailure) || !recipients->Next(recipient, readFailure)) {
            if (!readFailure.empty()) {
                failure = readFailure;
                return "";
            }
            break;
        }
        if (personalized)
            row(line, recipient.row);
        else
            line = recipient.address + "\r\n";
    }
    for (std::size_t index : journal.Refused())
        content += lines[index];
    std::string path = journal.Path();
    path = path.substr(0, path.size() - std::string(".journal").size()) + (personalized ? ".refused.csv" : ".refused.txt");
    CFileDescriptor file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    const int error = file.IsOpen() ? WriteAll(file.Get(), content) : errno;
    if (error != 0) {
        failure = FileErrorText(error, path);
        return "";
    }
    return path;
}
