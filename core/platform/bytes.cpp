/*
 * Byte-level text helpers: ASCII case folding and comparison, white-space trimming, line-end
 * removal, a case-folded hash, and percent escaping. Only A to Z are folded, so bytes of 128 or
 * more are compared and hashed as they are.
 */
#include "platform/bytes.h"

std::string ToLowerAscii(std::string_view text)
{
    std::string lower(text);
    for (char& c : lower)
        c = ToLowerAscii(c);
    return lower;
}

bool EqualsNoCase(std::string_view a, std::string_view b)
{
    // Folding maps each byte to exactly one byte, so texts of unequal length can never match.
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (ToLowerAscii(a[i]) != ToLowerAscii(b[i]))
            return false;
    return true;
}

bool StartsWithNoCase(std::string_view text, std::string_view prefix)
{
    return text.size() >= prefix.size() && EqualsNoCase(text.substr(0, prefix.size()), prefix);
}

std::string_view Trimmed(std::string_view text)
{
    while (!text.empty() && IsWhiteSpace(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && IsWhiteSpace(text.back()))
        text.remove_suffix(1);
    return text;
}

void TrimLeft(std::string& text)
{
    std::size_t i = 0;
    while (i < text.size() && IsWhiteSpace(text[i]))
        ++i;
    text.erase(0, i);
}

void TrimRight(std::string& text)
{
    std::size_t n = text.size();
    while (n > 0 && IsWhiteSpace(text[n - 1]))
        --n;
    text.resize(n);
}

void Trim(std::string& text)
{
    TrimRight(text);
    TrimLeft(text);
}

void DropLineEnd(std::string& line)
{
    // LF is checked before CR, so "a\r\n" loses both bytes and a lone trailing CR, as in "a\r",
    // also goes.
    if (!line.empty() && line.back() == '\n')
        line.pop_back();
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
}

std::uint64_t FoldedHash(std::string_view text)
{
    // FNV-1a: each folded byte is XORed in, then the hash is multiplied by the FNV prime, so "A"
    // and "a" hash alike.
    std::uint64_t hash = 14695981039346656037ull;
    for (char c : text) {
        hash ^= static_cast<unsigned char>(ToLowerAscii(c));
        hash *= 1099511628211ull;
    }
    // The FNV multiply carries differences only upward. The shift by 33, done before and after a
    // last multiply, brings high bits back down.
    hash ^= hash >> 33;
    hash *= 0xff51afd7ed558ccdull;
    return hash ^ (hash >> 33);
}

std::string PercentEncode(std::string_view text, bool spaceAsPlus)
{
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size() + 8);
    for (char c : text) {
        const auto u = static_cast<unsigned char>(c);
        const bool unreserved =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '~';
        if (unreserved) {
            out += c;
        } else if (c == ' ' && spaceAsPlus) {
            out += '+';
        } else {
            out += '%';
            // The upper nibble comes first, then the lower. Without spaceAsPlus a blank becomes
            // "%20", and byte 0xE9 becomes "%E9".
            out += kHex[u >> 4];
            out += kHex[u & 15];
        }
    }
    return out;
}

namespace {

int HexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string PercentDecode(std::string_view text, bool plusAsSpace)
{
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A '%' needs two bytes after it, and i + 2 < size ensures text[i + 2] exists. An escape
        // with a bad or missing digit is copied as it is: "%4G" stays "%4G", while "%41" becomes
        // "A".
        const int high = text[i] == '%' && i + 2 < text.size() ? HexValue(text[i + 1]) : -1;
        const int low = high >= 0 ? HexValue(text[i + 2]) : -1;
        if (low >= 0) {
            out += static_cast<char>(high * 16 + low);
            i += 2;
        } else {
            // Only a literal '+' becomes a blank; an escaped "%2B" decodes to '+'.
            out += text[i] == '+' && plusAsSpace ? ' ' : text[i];
        }
    }
    return out;
}
