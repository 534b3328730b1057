/*
 * Decides whether bytes are UTF-8 and converts ISO-8859-1 and UTF-16 input into UTF-8. IsValidUtf8
 * walks the text by the sequence lengths from Utf8SequenceLength, and IsUtf8Text and CharsetOf
 * build the label decision on it. Both converters share AppendUtf8, which writes one code point as
 * one to four bytes.
 */
#include "platform/charset.h"

namespace {

// Encodes by range: below 0x80 one byte, below 0x800 two, below 0x10000 three, else four. Example:
// U+00E9 gives 0xC3 0xA9. Both callers stay within U+10FFFF.
void AppendUtf8(std::string& out, char32_t c)
{
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

}  // namespace

bool IsValidUtf8(std::string_view text)
{
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            ++i;
            continue;
        }
        // Continuation bytes (0x80 to 0xBF), the leads 0xC0 and 0xC1, and bytes above 0xF4 give 1
        // here and are rejected. A sequence cut off by the end of the text also fails.
        const std::size_t n = Utf8SequenceLength(c);
        if (n == 1 || i + n > text.size())
            return false;
        auto next = [&](std::size_t k) { return static_cast<unsigned char>(text[i + k]); };
        for (std::size_t k = 1; k < n; ++k)
            if ((next(k) & 0xC0) != 0x80)
                return false;
        // RFC 3629 4: the second byte's range excludes overlong forms, surrogates and > U+10FFFF.
        if ((c == 0xE0 && next(1) < 0xA0) || (c == 0xED && next(1) > 0x9F) || (c == 0xF0 && next(1) < 0x90) ||
            (c == 0xF4 && next(1) > 0x8F))
            return false;
        // Only the second byte has a narrowed range; later bytes need just the 10xxxxxx shape.
        // Example: E2 82 AC passes, while E0 80 80 fails as an overlong form.
        i += n;
    }
    return true;
}

bool HasEightBit(std::string_view text)
{
    for (char c : text)
        if (static_cast<unsigned char>(c) >= 0x80)
            return true;
    return false;
}

// HasEightBit runs first, so pure ASCII returns false without the validity walk.
bool IsUtf8Text(std::string_view text) { return HasEightBit(text) && IsValidUtf8(text); }

const char* CharsetOf(std::string_view text) { return IsUtf8Text(text) ? "UTF-8" : "ISO-8859-1"; }

std::string Latin1ToUtf8(std::string_view text)
{
    std::string out;
    // Bytes of 0x80 and above grow to two bytes each; a quarter extra covers text where such bytes
    // are few.
    out.reserve(text.size() + text.size() / 4);
    for (char c : text)
        AppendUtf8(out, static_cast<unsigned char>(c));
    return out;
}

std::string ToUtf8(std::string_view text)
{
    // Pure ASCII is valid UTF-8 and comes back unchanged.
    return IsValidUtf8(text) ? std::string(text) : Latin1ToUtf8(text);
}

std::string Utf16ToUtf8(std::string_view bytes, bool bigEndian)
{
    constexpr char32_t kReplacement = 0xFFFD;
    std::string out;
    out.reserve(bytes.size());
    auto unit = [&](std::size_t i) -> char32_t {
        const auto a = static_cast<unsigned char>(bytes[i]);
        const auto b = static_cast<unsigned char>(bytes[i + 1]);
        // Example: the bytes 0x41 0x00 give U+0041 in little-endian order and U+4100 in big-endian
        // order.
        return bigEndian ? (a << 8 | b) : (b << 8 | a);
    };
    std::size_t i = 0;
    for (; i + 1 < bytes.size(); i += 2) {
        const char32_t u = unit(i);
        // A high surrogate pairs only when a full unit follows it. The pair D83D DE00 gives
        // 0x10000 + (0x3D << 10) + 0x200 = U+1F600.
        if (u >= 0xD800 && u <= 0xDBFF && i + 3 < bytes.size()) {
            const char32_t low = unit(i + 2);
            if (low >= 0xDC00 && low <= 0xDFFF) {
                AppendUtf8(out, 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00));
                i += 2;
                continue;
            }
        }
        // A lone high surrogate, or a low one with no high before it, cannot be encoded and
        // becomes U+FFFD.
        AppendUtf8(out, u >= 0xD800 && u <= 0xDFFF ? kReplacement : u);
    }
    if (i < bytes.size())
        AppendUtf8(out, kReplacement);
    return out;
}

std::size_t Utf8SequenceLength(unsigned char lead)
{
    // 0xC0 and 0xC1 are left out because they could only start overlong two-byte forms of ASCII.
    if (lead >= 0xC2 && lead <= 0xDF)
        return 2;
    if (lead >= 0xE0 && lead <= 0xEF)
        return 3;
    if (lead >= 0xF0 && lead <= 0xF4)
        return 4;
    return 1;
}
