/*
 * Converts between bytes and base64 text in two reusable zero-filled buffers. Encode stores its
 * input in the decoded buffer and packs each 3 bytes into 4 alphabet characters in the encoded
 * one. Decode first copies its input, minus skipped characters, into the encoded buffer and then
 * turns each 4 table values back into 3 bytes. Each call replaces both buffers, so the getters
 * describe only the latest call.
 */
#include "transport/base64_coder.h"

#include <array>
#include <cstring>

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr unsigned char kPad = 255;
constexpr unsigned char kOutside = 254;

// Built once for the process, on first use.
const std::array<unsigned char, 256>& DecodeTable()
{
    static const std::array<unsigned char, 256> table = [] {
        std::array<unsigned char, 256> t;
        t.fill(kOutside);
        for (int i = 0; i < 64; ++i) {
            auto c = static_cast<unsigned char>(kAlphabet[i]);
            t[c] = static_cast<unsigned char>(i);
            // The same index is stored for the byte with its top bit set, so such bytes decode
            // like their plain character.
            t[c | 0x80] = static_cast<unsigned char>(i);
        }
        t['='] = kPad;
        t['=' | 0x80] = kPad;
        return t;
    }();
    return table;
}

// The next multiple of 4096 above n; the margin covers the 3 bytes a final partial group
// writes and the terminating zero.
std::uint32_t Capacity(std::uint32_t n) { return ((n >> 12) + 1) * 4096; }

}  // namespace

void CBase64Coder::ReserveEncoded(std::uint32_t n)
{
    // Four spare bytes plus rounding: a request for 10 gets Capacity(14) = 4096, and the buffer
    // grows only for a larger request.
    if (encodedCapacity < n + 4) {
        encodedCapacity = Capacity(n + 4);
        encoded = std::make_unique<char[]>(encodedCapacity);
    }
    // Zeroing the whole buffer on every reuse keeps the bytes after the data zero, which the text
    // getters rely on.
    std::memset(encoded.get(), 0, encodedCapacity);
    encodedLength = 0;
}

void CBase64Coder::ReserveDecoded(std::uint32_t n)
{
    if (decodedCapacity < n + 4) {
        decodedCapacity = Capacity(n + 4);
        decoded = std::make_unique<unsigned char[]>(decodedCapacity);
    }
    std::memset(decoded.get(), 0, decodedCapacity);
    decodedLength = 0;
}

void CBase64Coder::SetEncodedInput(const char* text, std::uint32_t length)
{
    ReserveEncoded(length);
    std::uint32_t kept = 0;
    for (std::uint32_t i = 0; i < length; ++i)
        if (!IsSkippedChar(static_cast<unsigned char>(text[i])))
            encoded[kept++] = text[i];
    encodedLength = kept;
}

void CBase64Coder::SetDecodedInput(const unsigned char* bytes, std::uint32_t length)
{
    ReserveDecoded(length);
    if (length)
        std::memcpy(decoded.get(), bytes, length);
    decodedLength = length;
}

// For the bytes 0x4D 0x61 0x6E this gives 19, 22, 5, 46, which the alphabet turns into "TWFu".
void CBase64Coder::SplitGroup(unsigned char out[4], const unsigned char in[3])
{
    out[0] = in[0] >> 2;
    out[1] = ((in[0] << 4) & 0x3F) | (in[1] >> 4);
    out[2] = ((in[1] << 2) & 0x3F) | (in[2] >> 6);
    out[3] = in[2] & 0x3F;
}

void CBase64Coder::JoinGroup(unsigned char out[3], const unsigned char in[4])
{
    out[0] = static_cast<unsigned char>((in[0] << 2) | ((in[1] >> 4) & 3));
    out[1] = static_cast<unsigned char>((in[1] << 4) | ((in[2] >> 2) & 0x0F));
    out[2] = static_cast<unsigned char>((in[2] << 6) | (in[3] & 0x3F));
}

void CBase64Coder::EncodeGroup(const unsigned char group[5], char* out)
{
    unsigned char values[4];
    SplitGroup(values, group);
    for (int i = 0; i < 4; ++i)
        out[i] = kAlphabet[values[i]];
    // The count is the number of real input bytes: 1 leaves two '=' at the end, 2 leaves one, 3
    // leaves none.
    if (group[4] == 1)
        out[2] = '=';
    if (group[4] <= 2)
        out[3] = '=';
}

void CBase64Coder::DecodeGroup(const unsigned char group[5], unsigned char* out)
{
    unsigned char bytes[3];
    JoinGroup(bytes, group);
    std::memcpy(out, bytes, 3);
}

void CBase64Coder::EncodeText(const char* text)
{
    if (text)
        Encode(reinterpret_cast<const unsigned char*>(text), static_cast<std::uint32_t>(std::strlen(text)));
}

void CBase64Coder::Encode(const unsigned char* bytes, std::uint32_t length)
{
    SetDecodedInput(bytes, length);
    // Every started group of 3 bytes takes 4 characters, so 4 bytes need (4 + 2) / 3 * 4 = 8.
    ReserveEncoded((length + 2) / 3 * 4);
    std::uint32_t i = 0;
    for (; i + 3 <= length; i += 3) {
        unsigned char group[5] = {bytes[i], bytes[i + 1], bytes[i + 2], 0, 3};
        EncodeGroup(group, encoded.get() + encodedLength);
        encodedLength += 4;
    }
    if (i < length) {
        unsigned char group[5] = {bytes[i], 0, 0, 0, static_cast<unsigned char>(length - i)};
        if (length - i == 2)
            group[1] = bytes[i + 1];
        EncodeGroup(group, encoded.get() + encodedLength);
        encodedLength += 4;
    }
}

void CBase64Coder::DecodeText(const char* text)
{
    if (text)
        Decode(text, static_cast<std::uint32_t>(std::strlen(text)));
}

void CBase64Coder::Decode(const char* text, std::uint32_t length)
{
    const auto& table = DecodeTable();
    SetEncodedInput(text, length);
    ReserveDecoded(length);
    const auto* in = reinterpret_cast<const unsigned char*>(encoded.get());
    std::uint32_t i = 0;
    for (; i + 4 <= encodedLength; i += 4) {
        unsigned char group[5] = {table[in[i]], table[in[i + 1]], table[in[i + 2]], table[in[i + 3]], 4};
        // Padding becomes zero so it adds no bits; the group still counts as 3 bytes, the padded
        // ones being zero.
        if (group[2] == kPad)
            group[2] = 0;
        if (group[3] == kPad)
            group[3] = 0;
        DecodeGroup(group, decoded.get() + decodedLength);
        decodedLength += 3;
    }
    if (i < encodedLength) {
        std::uint32_t left = encodedLength - i;
        unsigned char group[5] = {0, 0, 0, 0, static_cast<unsigned char>(left)};
        // A trailing group of 1 to 3 characters, from input without final padding, is decoded with
        // its missing places set to zero.
        for (std::uint32_t k = 0; k < left; ++k)
            group[k] = table[in[i + k]] == kPad ? 0 : table[in[i + k]];
        DecodeGroup(group, decoded.get() + decodedLength);
        decodedLength += left;
    }
}
