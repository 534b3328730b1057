// The quoted-printable encoder on any text and line limit. It encodes exactly when a byte above
// 126 is present; its output is 7-bit, decodes (escapes and soft breaks undone) back to the
// input, and keeps every line within the limit plus the soft break. EncodeHeaderWord wraps the
// same encoding.
#include <cstdint>

#include <fuzzer/FuzzedDataProvider.h>

#include "fuzz_support.h"
#include "mime/quoted_printable.h"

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

bool HasEightBit(const std::string& text)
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
    FUZZ_CHECK(encoded == (HasEightBit(input) ? 1 : 0));
    if (!encoded) {
        FUZZ_CHECK(text == input);
        return;
    }
    FUZZ_CHECK(!HasEightBit(text));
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    FuzzedDataProvider provider(data, size);
    const int limit = provider.ConsumeIntegralInRange<int>(0, 100);
    const std::string input = provider.ConsumeRemainingBytesAsString();
    CheckEncoding(input, 72);
    CheckEncoding(input, limit);

    std::string word = input;
    if (EncodeHeaderWord(word)) {
        std::string expected = input;
        FUZZ_CHECK(EncodeQuotedPrintable(expected, 72) == 1);
        FUZZ_CHECK(word == "=?ISO-8859-1?Q?" + expected + "?=");
    } else {
        FUZZ_CHECK(word == input && !HasEightBit(input));
    }
    return 0;
}
