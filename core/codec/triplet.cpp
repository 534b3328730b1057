/*
 * Makes 128-entry decoding tables from alphabet strings, rebuilds each encoding alphabet from its
 * table, and splits up to three bytes into four 6-bit alphabet indices.
 */
#include "codec/triplet.h"

#include <string_view>

namespace {

constexpr CDecodeTable MakeTable(std::string_view characters)
{
    CDecodeTable table{};
    // Codes outside the alphabet stay 255, which BuildAlphabet's below-64 test skips.
    for (auto& entry : table)
        entry = 255;
    // Values are positions: B decodes to 1.
    for (std::size_t v = 0; v < characters.size(); ++v)
        table[static_cast<unsigned char>(characters[v])] = static_cast<std::uint8_t>(v);
    return table;
}

} // namespace

const CDecodeTable kBase64DecodeTable =
    MakeTable("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/");
const CDecodeTable kXxDecodeTable =
    MakeTable("+-0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz");

CAlphabet BuildAlphabet(const CDecodeTable& table)
{
    CAlphabet alphabet{};
    for (int code = 0; code < 128; ++code)
        if (table[code] < 64)
            alphabet[table[code]] = static_cast<char>(code);
    return alphabet;
}

void EncodeTriplet(const unsigned char* source, char* destination, const CAlphabet& alphabet, int count)
{
    const unsigned b0 = source[0];
    const unsigned b1 = count > 1 ? source[1] : 0;
    const unsigned b2 = count > 2 ? source[2] : 0;
    // M, a, n (77, 97, 110) give 19, 22, 5, 46, which the base64 alphabet writes as TWFu.
    destination[0] = alphabet[b0 >> 2];
    destination[1] = alphabet[((b0 & 0x03) << 4) | (b1 >> 4)];
    destination[2] = alphabet[((b1 & 0x0F) << 2) | (b2 >> 6)];
    destination[3] = alphabet[b2 & 0x3F];
}
