/*
 * Makes and checks the signed unsubscribe tokens, loads or makes the key that signs them, finds a
 * token in a reply's Subject, and rewrites List-Unsubscribe mailto links to carry one. Load reads
 * the key through ReadKey, which refuses a symbolic link, anything but a regular file, and a file
 * with group or other permissions. Load also refuses a key of the wrong size, and makes the file
 * first when asked and none exists. UnsubscribeToken and CheckUnsubscribeToken both run Mac over
 * "TAG-N", so a token checks only under the key that made it. SignUnsubscribeLinks passes each
 * bracketed link of the field through MailtoWithToken.
 */
#include "mime/unsubscribe_token.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <iterator>
#include <mutex>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include "platform/bytes.h"
#include "platform/file_error.h"
#include "platform/files.h"
#include "platform/text.h"

namespace {

// Ids under which KeyText registers its four messages; the trailing notes give the placeholders
// each text fills.
constexpr int kTextKeyUnreadable = 5730;   // %1 file, %2 why
constexpr int kTextKeyOpen = 5731;         // %1 file
constexpr int kTextKeyNotWritten = 5732;   // %1 file, %2 why
constexpr int kTextKeyNoPath = 5733;
// Characters kept of the base32 MAC: 16 characters of 5 bits each, 80 of the 256 HMAC bits.
constexpr std::size_t kMacCharacters = 16;

// Registers the key texts once per process, under call_once so simultaneous first callers do not
// register twice, then fills the placeholders of text `id`.
std::string KeyText(int id, const std::string& first = {}, const std::string& second = {})
{
    static std::once_flag registered;
    std::call_once(registered, [] {
        static const CTextEntry kTexts[] = {
            {kTextKeyUnreadable, "The unsubscribe key %1 cannot be read: %2"},
            {kTextKeyOpen, "The unsubscribe key %1 may be read or changed by others than its owner, who could then forge unsubscribe requests: allow its owner only (chmod 600)."},
            {kTextKeyNotWritten, "The unsubscribe key %1 could not be made: %2"},
            {kTextKeyNoPath, "Neither XDG_DATA_HOME nor HOME is set: the unsubscribe key has no place."},
        };
        AddTexts(kTexts, std::size(kTexts));
    });
    return FillText(id, first, second);
}

// RFC 4648 6, upper case, no padding.
std::string Base32(const unsigned char* bytes, std::size_t size)
{
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
    std::string out;
    std::uint32_t bits = 0;
    int count = 0;
    for (std::size_t i = 0; i < size; ++i) {
        bits = (bits << 8) | bytes[i];
        count += 8;
        while (count >= 5) {
            count -= 5;
            out += kAlphabet[(bits >> count) & 31];
        }
    }
    // Leftover bits are padded with zeros on the right: the byte 0xFF gives '7' from its top five
    // bits, then its last three bits 111 become 11100 = 28, '4'; a 32-byte digest gives 51 full
    // characters plus one for its last bit.
    if (count > 0)
        out += kAlphabet[(bits << (5 - count)) & 31];
    return out;
}

// HMAC-SHA256 of `data` under `key`, as the first 16 of its 52 base32 characters; empty when the
// HMAC call fails, which CheckUnsubscribeToken treats as no match.
std::string Mac(const std::string& key, std::string_view data)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
              data.size(), digest, &length))
        return {};
    return Base32(digest, length).substr(0, kMacCharacters);
}

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

void SkipBlanks(std::string_view& text)
{
    while (!text.empty() && IsBlank(text.front()))
        text.remove_prefix(1);
}

// The key file as it stands: 0 with the key, ENOENT when there is none, or why it cannot be had.
int ReadKey(const std::string& path, std::string& key, bool& open)
{
    // O_NOFOLLOW refuses a symbolic link at the path, and O_NONBLOCK keeps the open from hanging
    // on a FIFO, which the S_ISREG check then rejects.
    CFileDescriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!fd.IsOpen())
        return errno;
    struct stat info {};
    if (::fstat(fd.Get(), &info) != 0)
        return errno;
    if (!S_ISREG(info.st_mode))
        return EINVAL;
    // Any group or other permission bit marks the file as open, which Load refuses.
    open = (info.st_mode & 077) != 0;
    // One byte more than a key, so a longer file shows up as the wrong size instead of being cut
    // to 32 bytes.
    char buffer[CUnsubscribeKey::kSize + 1];
    std::size_t got = 0;
    while (got < sizeof buffer) {
        const ssize_t n = ::read(fd.Get(), buffer + got, sizeof buffer - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return errno;
        if (n == 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    key.assign(buffer, got);
    return 0;
}

} // namespace

std::string CUnsubscribeKey::DefaultPath() { return XdgUserPath("XDG_DATA_HOME", ".local/share", "quillet/unsubscribe.key"); }

bool CUnsubscribeKey::Load(const std::string& path, bool create, std::string& failure)
{
    // Cleared first, so after any failure Bytes is empty and CheckUnsubscribeToken refuses every
    // token.
    key.clear();
    if (path.empty()) {
        failure = KeyText(kTextKeyNoPath);
        return false;
    }
    std::string bytes;
    bool open = false;
    int error = ReadKey(path, bytes, open);
    if (error == ENOENT && create) {
        // Written whole under a name of its own, then linked into place: never replaces a key
        // another program made meanwhile, and nobody ever reads half a key.
        unsigned char fresh[kSize];
        // Each step runs only while `error` is still 0, so the first failure is the one reported
        // and the cleanup below still runs.
        error = MakeParentFolders(path);
        std::string temporary = path + ".XXXXXX";
        CFileDescriptor fd(error == 0 ? ::mkstemp(temporary.data()) : -1);
        const bool made = fd.IsOpen();
        if (error == 0 && !made)
            error = errno;
        if (error == 0 && RAND_bytes(fresh, sizeof fresh) != 1)
            error = EIO;
        if (error == 0 && ::fchmod(fd.Get(), 0600) != 0)
            error = errno;
        if (error == 0)
            error = WriteAll(fd.Get(), std::string_view(reinterpret_cast<const char*>(fresh), sizeof fresh));
        if (error == 0 && ::fsync(fd.Get()) != 0)
            error = errno;
        if (error == 0)
            error = fd.Close();
        // EEXIST means another program linked its key first: not an error, and the read below then
        // returns that key instead of this one.
        if (error == 0 && ::link(temporary.c_str(), path.c_str()) != 0 && errno != EEXIST)
            error = errno;
        OPENSSL_cleanse(fresh, sizeof fresh);
        // Only the temporary name goes; after a successful link the key stays reachable under
        // `path`.
        if (made)
            ::unlink(temporary.c_str());
        if (error != 0) {
            failure = KeyText(kTextKeyNotWritten, path, FileErrorText(error, path));
            return false;
        }
        // The new key is read back through ReadKey so it meets the same checks as one found on
        // disk.
        error = ReadKey(path, bytes, open);
    }
    if (error != 0) {
        failure = KeyText(kTextKeyUnreadable, path, FileErrorText(error, path));
        return false;
    }
    if (open) {
        failure = KeyText(kTextKeyOpen, path);
        return false;
    }
    if (bytes.size() != kSize) {
        failure = KeyText(kTextKeyUnreadable, path, "it does not hold " + std::to_string(kSize) + " bytes");
        return false;
    }
    key = std::move(bytes);
    return true;
}

std::string UnsubscribeToken(const CUnsubscribeKey& key, std::string_view tag, int number)
{
    // Tag "news" and number 12 sign "news-12" and give "q-news-12-" followed by the 16 MAC
    // characters.
    const std::string signedPart = std::string(tag) + "-" + std::to_string(number);
    return "q-" + signedPart + "-" + Mac(key.Bytes(), signedPart);
}

bool CheckUnsubscribeToken(const CUnsubscribeKey& key, std::string_view token, std::string& tag, int& number)
{
    // A key that is not loaded or has the wrong size refuses every token; tokens shorter than 21
    // characters are refused before any parsing.
    if (key.Bytes().size() != CUnsubscribeKey::kSize || token.size() < 2 + 1 + 2 + kMacCharacters ||
        !StartsWithNoCase(token, "q-"))
        return false;
    // The MAC follows the last '-', so a tag holding '-' still splits right: "q-my-list-12-MAC"
    // gives the signed part "my-list-12", tag "my-list", number 12.
    const std::size_t macDash = token.rfind('-');
    if (macDash == std::string_view::npos || token.size() - macDash - 1 != kMacCharacters)
        return false;
    const std::string_view signedPart = token.substr(2, macDash - 2);
    const std::size_t numberDash = signedPart.rfind('-');
    if (numberDash == std::string_view::npos || numberDash == 0)
        return false;
    const std::string_view digits = signedPart.substr(numberDash + 1);
    // One to nine digits with no leading zero: each number has one spelling, 0 is refused, and at
    // most 999999999 fits an int, so stoi below cannot throw.
    if (digits.empty() || digits.size() > 9 || digits.front() == '0')
        return false;
    for (char c : digits)
        if (c < '0' || c > '9')
            return false;
    // Base32 is upper case; a mail program that changed the case changed nothing else.
    std::string mac(token.substr(macDash + 1));
    for (char& c : mac)
        c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    const std::string expected = Mac(key.Bytes(), signedPart);
    // CRYPTO_memcmp takes the same time wherever the first differing byte is.
    if (expected.size() != kMacCharacters || CRYPTO_memcmp(expected.data(), mac.data(), kMacCharacters) != 0)
        return false;
    tag.assign(signedPart.substr(0, numberDash));
    number = std::stoi(std::string(digits));
    return true;
}

// Example: "Re: Fwd:UNSUBSCRIBE q-news-12-ABC" loses both prefixes, then "unsubscribe" and its
// blank, and gives "q-news-12-ABC".
bool UnsubscribeTokenInSubject(std::string_view subject, std::string& token)
{
    token.clear();
    SkipBlanks(subject);
    for (bool more = true; more;) {
        more = false;
        for (std::string_view prefix : {"re:", "fwd:", "fw:"}) {
            if (StartsWithNoCase(subject, prefix)) {
                subject.remove_prefix(prefix.size());
                SkipBlanks(subject);
                more = true;
            }
        }
    }
    // "unsubscribe" is 11 characters and must be followed by a blank, so a bare "unsubscribe" or
    // "unsubscribeq-..." is refused.
    if (!StartsWithNoCase(subject, "unsubscribe") || subject.size() <= 11 || !IsBlank(subject[11]))
        return false;
    subject.remove_prefix(11);
    SkipBlanks(subject);
    std::size_t end = 0;
    while (end < subject.size() && !IsBlank(subject[end]))
        ++end;
    // The token runs to the next blank or the end; it needs "q-" and at least one more character.
    if (end < 3 || !StartsWithNoCase(subject, "q-"))
        return false;
    token.assign(subject.substr(0, end));
    return true;
}

// Example: "mailto:ADDR?subject=stop&body=x" becomes
// "mailto:ADDR?subject=unsubscribe%20TOKEN&body=x"; the token is inserted without
// percent-encoding.
std::string MailtoWithToken(std::string_view link, std::string_view token)
{
    if (!StartsWithNoCase(link, "mailto:"))
        return std::string(link);
    const std::size_t query = link.find('?');
    std::string out(link.substr(0, query));
    out += "?subject=unsubscribe%20";
    out += token;
    if (query == std::string_view::npos)
        return out;
    // RFC 6068 2: fields joined by "&"; the link's own subject gives way to the request's.
    std::string_view fields = link.substr(query + 1);
    while (!fields.empty()) {
        const std::size_t amp = fields.find('&');
        const std::string_view field = fields.substr(0, amp);
        // Empty fields, as from "&&" or a trailing "&", are dropped along with any subject field.
        if (!field.empty() && !StartsWithNoCase(field, "subject="))
            (out += '&') += field;
        fields = amp == std::string_view::npos ? std::string_view() : fields.substr(amp + 1);
    }
    return out;
}

void SignUnsubscribeLinks(std::string& header, std::string_view token)
{
    constexpr std::string_view kField = "List-Unsubscribe:";
    // Only the first List-Unsubscribe field is rewritten; the scan also stops at the empty line or
    // at a line with no CR LF after it.
    for (std::size_t line = 0; line < header.size();) {
        const std::size_t next = header.find("\r\n", line);
        if (next == std::string::npos || next == line)
            return;   // the empty line: the header block ends
        if (!StartsWithNoCase(std::string_view(header).substr(line), kField)) {
            line = next + 2;
            continue;
        }
        // The field runs on over folded lines; its links are "<...>".
        std::size_t end = next;
        // A continuation line starts with a space or tab; `end` moves to its CR LF, or to the end
        // of the header when it has none.
        while (end + 2 < header.size() && (header[end + 2] == ' ' || header[end + 2] == '\t'))
            end = header.find("\r\n", end + 2) == std::string::npos ? header.size() : header.find("\r\n", end + 2);
        std::string field = header.substr(line, end - line);
        std::string signedField;
        std::size_t at = 0;
        // Each "<...>" link passes through MailtoWithToken; the text between links, '>' included,
        // is copied as it stands, and a '<' without a '>' ends the rewriting with the rest copied
        // unchanged.
        for (std::size_t open; (open = field.find('<', at)) != std::string::npos;) {
            const std::size_t close = field.find('>', open);
            if (close == std::string::npos)
                break;
            signedField += field.substr(at, open + 1 - at);
            signedField += MailtoWithToken(std::string_view(field).substr(open + 1, close - open - 1), token);
            at = close;
        }
        signedField += field.substr(at);
        header.replace(line, end - line, signedField);
        return;
    }
}
