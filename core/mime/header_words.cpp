/*
 * Turns 8-bit header text into forms a header may carry. EncodeWords writes RFC 2047 "Q" words
 * split across folded lines. FoldEncodedWord reshapes a single ISO-8859-1 word, whose text came
 * out of quoted-printable, into folded words without soft breaks. EncodeDisplayName and
 * EncodeAddressList turn each address entry's 8-bit display name into one word and leave addresses
 * and separators alone. ExtendedParameterValue gives RFC 2231 percent-escaped values, with the
 * charset of each value coming from CharsetOf.
 */
#include "mime/header_words.h"

#include <algorithm>

#include "platform/bytes.h"
#include "platform/charset.h"
#include "platform/text_finder.h"

namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";

// Tests ASCII ranges directly, so the result does not depend on the locale as isalnum's would.
bool IsAsciiAlnum(unsigned char c)
{
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// High nibble first, upper-case hex: 0xE9 with '=' gives "=E9", with '%' gives "%E9".
void AppendEscape(std::string& out, unsigned char c, char mark)
{
    out.push_back(mark);
    out.push_back(kHexDigits[c >> 4]);
    out.push_back(kHexDigits[c & 0x0F]);
}

}  // namespace

std::string EncodeWords(std::string_view text, const char* charset, int limit)
{
    const std::string opening = std::string("=?") + charset + "?Q?";
    // A name stays one word: readers put a blank between the words of a phrase.
    const long wordLimit =
        limit >= kNameWordLimit ? limit + 1 : static_cast<long>(kEncodedWordLimit - opening.size() - 2);
    const bool utf8 = std::string_view(charset) == "UTF-8";
    std::string out = opening;
    long col = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        // A sequence length is capped at the bytes left, so a cut UTF-8 character at the end is
        // taken as it stands.
        const std::size_t n = utf8 ? std::min(Utf8SequenceLength(static_cast<unsigned char>(text[i])), text.size() - i) : 1;
        std::string encoded;
        for (std::size_t k = 0; k < n; ++k) {
            const auto c = static_cast<unsigned char>(text[i + k]);
            if (c == ' ')
                encoded.push_back('_');
            else if (IsAsciiAlnum(c) || c == '!' || c == '*' || c == '+' || c == '-' || c == '/')
                encoded.push_back(static_cast<char>(c));
            else
                AppendEscape(encoded, c, '=');
        }
        // The rule of the quoted-printable encoder, a character taken whole: it may take columns
        // up to `limit`, counting from 0.
        if (col > 0 && (col + static_cast<long>(encoded.size()) > limit + 1 ||
                        col + static_cast<long>(encoded.size()) > wordLimit)) {
            // A break comes only after at least one character (col > 0), so a character too wide
            // for the limit still goes out; e.g. limit 72, col 70 and "=C3=A9" (6) make 76 > 73,
            // so a new word starts.
            out += "?=\r\n " + opening;
            col = 0;
        }
        out += encoded;
        col += static_cast<long>(encoded.size());
        i += n;
    }
    // Closes the last word; empty text gives just the opening followed by "?=".
    return out + "?=";
}

void FoldEncodedWord(std::string& value)
{
    static const std::string opening = "=?ISO-8859-1?Q?";
    static const std::string between = "?=\r\n " + opening;
    static const std::size_t wordLimit = kEncodedWordLimit - opening.size() - 2;
    // Anything not wrapped in the ISO-8859-1 opening and "?=" is left unchanged.
    if (value.size() < opening.size() + 2 || value.compare(0, opening.size(), opening) != 0 ||
        value.compare(value.size() - 2, 2, "?=") != 0)
        return;
    // Each line of the quoted-printable text becomes a word or, when the word would be too long,
    // several: cut before an "=XX" escape, never inside it.
    const std::string_view text = std::string_view(value).substr(opening.size(), value.size() - opening.size() - 2);
    std::string out = opening;
    std::size_t lineStart = 0;
    while (lineStart <= text.size()) {
        std::size_t lineEnd = text.find("=\r\n", lineStart);
        const bool last = lineEnd == std::string_view::npos;
        if (last)
            lineEnd = text.size();
        std::size_t wordSize = 0;
        for (std::size_t i = lineStart; i < lineEnd;) {
            // An escape moves as three bytes, capped at the line's end so a cut escape never reads
            // into the next line.
            const std::size_t n = text[i] == '=' ? std::min<std::size_t>(3, lineEnd - i) : 1;
            if (wordSize > 0 && wordSize + n > wordLimit) {
                out += between;
                wordSize = 0;
            }
            out.append(text.substr(i, n));
            wordSize += n;
            i += n;
        }
        if (last)
            break;
        out += between;
        // Skips the three bytes of the soft break "=\r\n".
        lineStart = lineEnd + 3;
    }
    value = out + "?=";
}

std::string EncodeDisplayName(std::string_view name)
{
    if (!HasEightBit(name))
        return std::string(name);
    // Quotes are dropped only when they enclose the whole name; the rest becomes one word under
    // kNameWordLimit.
    if (name.size() >= 2 && name.front() == '"' && name.back() == '"')
        name = name.substr(1, name.size() - 2);
    return EncodeWords(name, CharsetOf(name), kNameWordLimit);
}

std::string EncodeAddressList(const std::string& value)
{
    if (!HasEightBit(value))
        return value;
    std::string out;
    auto encodeEntry = [&out](const std::string& entry) {
        // The last "<" marks the address; an entry without one, or with an ASCII name, is copied
        // unchanged.
        const std::size_t open = entry.rfind('<');
        std::string name = open == std::string::npos ? std::string() : entry.substr(0, open);
        std::string trimmed = name;
        Trim(trimmed);
        if (open == std::string::npos || !HasEightBit(trimmed)) {
            out += entry;
            return;
        }
        // The blanks before the name stay where they were.
        out += name.substr(0, name.find_first_not_of(" \t")) + EncodeDisplayName(trimmed) + " " + entry.substr(open);
    };
    // Entries end at a "," or ";" that is neither escaped nor inside a quoted name.
    std::size_t start = 0;
    bool quoted = false;
    for (std::size_t i = 0; i < value.size(); ++i) {
        const char c = value[i];
        // A backslash skips the next byte, so an escaped quote or separator neither toggles
        // quoting nor ends an entry.
        if (c == '\\') {
            ++i;
        } else if (c == '"') {
            quoted = !quoted;
        } else if (!quoted && (c == ',' || c == ';')) {
            encodeEntry(value.substr(start, i - start));
            out.push_back(c);
            start = i + 1;
        }
    }
    // The text after the last separator, or the whole value when there is none.
    encodeEntry(value.substr(start));
    return out;
}

std::string ExtendedParameterValue(std::string_view value)
{
    // The language part stays empty; e.g. the single byte 0xE9, not valid UTF-8, gives
    // "ISO-8859-1''%E9".
    std::string out = std::string(CharsetOf(value)) + "''";
    for (char ch : value) {
        const auto c = static_cast<unsigned char>(ch);
        // RFC 2231 7 attribute-char: a token character other than "*", "'" and "%".
        if (IsAsciiAlnum(c) || std::string_view("!#$&+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos)
            out.push_back(static_cast<char>(c));
        else
            AppendEscape(out, c, '%');
    }
    return out;
}
