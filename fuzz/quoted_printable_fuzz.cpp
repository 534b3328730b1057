// The quoted-printable encoder on any text and line limit. It encodes exactly when a byte above
// 126 is present; its output is 7-bit, decodes (escapes and soft breaks undone) back to the
// input, and keeps every line within the limit plus the soft break. EncodeHeaderWord wraps the
// same encoding, or, for UTF-8 text, makes UTF-8 words that each hold whole characters and
// together give the text back.
#include <cstdint>

#include <fuzzer/FuzzedDataProvider.h>

#include "fuzz_support.h"
#include "mime/quoted_printable.h"
#include "platform/charset.h"

namespace {

int HexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Undoes the encoding strictly: every '=' starts a soft break or an upper-case escape.
std::string Decode(const std::string& encoded)
{
    std::string out;
    for (std::size_t i = 0; i < encoded.size(); ++i) {
        if (encoded[i] != '=') {
            out.push_back(encoded[i]);
            continue;
        }
        FUZZ_CHECK(i + 2 < encoded.size());
        if (encoded[i + 1] == '\r' && encoded[i + 2] == '\n') {
            i += 2;
            continue;
        }
        const int high = HexValue(encoded[i + 1]);
        const int low = HexValue(encoded[i + 2]);
        FUZZ_CHECK(high >= 0 && low >= 0);
        out.push_back(static_cast<char>(high * 16 + low));
        i += 2;
    }
    return out;
}

bool HasByteAbove126(const std::string& text)
{
    for (char c : text)
        if (static_cast<unsigned char>(c) > 126)
            return true;
    return false;
}

void CheckEncoding(const std::string& input, int limit)
{
    std::string text = input;
    const int encoded = EncodeQuotedPrintable(text, limit);
    FUZZ_CHECK(encoded == (HasByteAbove126(input) ? 1 : 0));
    if (!encoded) {
        FUZZ_CHECK(text == input);
        return;
    }
    FUZZ_CHECK(!HasByteAbove126(text));
    FUZZ_CHECK(Decode(text) == input);
    // The first line holds columns 0 to limit, later ones 1 to limit or, after an escape moved
    // down, 0 to limit; then "=" and CR may follow before the LF.
    if (limit >= 2) {
        std::size_t start = 0;
        for (;;) {
            const std::size_t end = text.find('\n', start);
            const std::size_t length = (end == std::string::npos ? text.size() : end) - start;
            FUZZ_CHECK(length <= static_cast<std::size_t>(limit) + 3);
            if (end == std::string::npos)
                break;
            start = end + 1;
        }
    }
}

// The text of UTF-8 words joined by folds; false when a word is not one or splits a character.
bool DecodeUtf8Words(const std::string& words, std::string& text)
{
    const std::string opening = "=?UTF-8?Q?";
    std::size_t at = 0;
    while (at < words.size()) {
        if (words.compare(at, opening.size(), opening) != 0)
            return false;
        const std::size_t end = words.find("?=", at + opening.size());
        if (end == std::string::npos)
            return false;
        std::string piece;
        for (std::size_t i = at + opening.size(); i < end; ++i) {
            const char c = words[i];
            if (c == '=' && i + 2 < end) {
                piece += static_cast<char>(std::stoi(words.substr(i + 1, 2), nullptr, 16));
                i += 2;
            } else if (c == '_') {
                piece += ' ';
            } else if (c == ' ' || c == '?' || c == '=' || static_cast<unsigned char>(c) > 126) {
                return false;
            } else {
                piece += c;
            }
        }
        if (!IsValidUtf8(piece))
            return false;
        text += piece;
        at = end + 2;
        if (at < words.size()) {
            if (words.compare(at, 3, "\r\n ") != 0)
                return false;
            at += 3;
        }
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    FuzzedDataProvider provider(data, size);
    const int limit = provider.ConsumeIntegralInRange<int>(0, 100);
    const std::string input = provider.ConsumeRemainingBytesAsString();
    CheckEncoding(input, 72);
    CheckEncoding(input, limit);

    std::string word = input;
    if (EncodeHeaderWord(word) && IsUtf8Text(input)) {
        std::string decoded;
        FUZZ_CHECK(DecodeUtf8Words(word, decoded) && decoded == input);
    } else if (word != input) {
        std::string expected = input;
        FUZZ_CHECK(EncodeQuotedPrintable(expected, 72) == 1);
        FUZZ_CHECK(word == "=?ISO-8859-1?Q?" + expected + "?=");
    } else {
        FUZZ_CHECK(word == input && !HasByteAbove126(input));
    }
    return 0;
}
