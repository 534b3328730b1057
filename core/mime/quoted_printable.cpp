#include "mime/quoted_printable.h"

#include <algorithm>

#include "mime/header_words.h"
#include "platform/charset.h"

namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";
constexpr char kSoftBreak[] = "=\r\n";

bool HasByteAbove126(const std::string& text)
{
    return std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) > 126; });
}

} // namespace

int EncodeQuotedPrintable(std::string& text, int limit)
{
    // Only a byte above 126 commits the encoding; "=" alone never does.
    if (!HasByteAbove126(text))
        return 0;

    std::string out;
    // Escapes triple a byte; reserving a little over the input keeps mostly-ASCII text to one
    // allocation, and append's geometric growth keeps the rest linear.
    out.reserve(text.size() + text.size() / 8 + 16);
    long col = 0;
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c > 126 || c == '=') {
            // RFC 2045 6.7(5): an =XX escape is never split by a soft break.
            if (col > limit - 2) {
                out.append(kSoftBreak, 3);
                col = 0;
            }
            out.push_back('=');
            out.push_back(kHexDigits[c >> 4]);
            out.push_back(kHexDigits[c & 0x0F]);
            col += 3;
        } else if (c == '\n') {
            out.push_back(ch);
            col = 1;
        } else if (col > limit) {
            // The byte opens the next line as its column 1.
            out.append(kSoftBreak, 3);
            out.push_back(ch);
            col = 2;
        } else {
            out.push_back(ch);
            col += 1;
        }
    }
    text = std::move(out);
    return 1;
}

int EncodeHeaderWord(std::string& value)
{
    if (IsUtf8Text(value)) {
        value = EncodeWords(value, "UTF-8", kWordColumnLimit);
        return 1;
    }
    if (!EncodeQuotedPrintable(value, 72))
        return 0;
    value = "=?ISO-8859-1?Q?" + value + "?=";
    return 1;
}
