#include "codec/quoted_printable.h"

#include <algorithm>
#include <array>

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

std::string EncodeQuotedPrintablePart(std::string_view text)
{
    // Every copy's parts pass through here: runs of literal bytes are copied whole.
    static const auto kLiteral = [] {
        std::array<bool, 256> literal{};
        for (int c = 33; c <= 126; ++c)
            literal[static_cast<std::size_t>(c)] = c != '=';
        return literal;
    }();
    constexpr std::size_t kMaxColumn = 75;   // the soft break's "=" makes 76
    const std::size_t n = text.size();
    auto lineEndsAfter = [&](std::size_t i) { return i + 1 == n || text[i + 1] == '\r' || text[i + 1] == '\n'; };
    auto literalAt = [&](std::size_t i) {
        const char c = text[i];
        return kLiteral[static_cast<unsigned char>(c)] || ((c == ' ' || c == '\t') && !lineEndsAfter(i));
    };
    std::string out;
    out.reserve(n + n / 8 + 16);
    std::size_t column = 0;
    for (std::size_t i = 0; i < n;) {
        const char c = text[i];
        if (c == '\r' || c == '\n') {
            i += c == '\r' && i + 1 < n && text[i + 1] == '\n' ? 2 : 1;
            out += "\r\n";
            column = 0;
            continue;
        }
        if (literalAt(i)) {
            std::size_t j = i;
            while (j < n && j - i < kMaxColumn - column && literalAt(j))
                ++j;
            if (j == i) {
                out += "=\r\n";
                column = 0;
                continue;
            }
            out.append(text.data() + i, j - i);
            column += j - i;
            i = j;
            continue;
        }
        if (column + 3 > kMaxColumn) {
            out += "=\r\n";
            column = 0;
        }
        const unsigned char u = static_cast<unsigned char>(c);
        const char escape[3] = {'=', kHexDigits[u >> 4], kHexDigits[u & 15]};
        out.append(escape, 3);
        column += 3;
        ++i;
    }
    return out;
}

