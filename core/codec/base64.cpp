/*
 * Base64 is encoded three bytes at a time through EncodeTriplet, giving four alphabet characters
 * padded with "=", either as one line or in 57-byte lines ending in CR LF. Decoding goes the other
 * way and never fails: it reads four six-bit values at a time into three bytes and skips white
 * space.
 */
#include "codec/base64.h"

#include "codec/triplet.h"

namespace {

// Stands in for a character outside the alphabet; its bits go into the bytes as they come.
constexpr unsigned char kOutside = 254;

unsigned char SixBits(unsigned char c)
{
    // Clearing the top bit keeps the table index below 128.
    c &= 0x7F;
    // Padding adds zero bits to the group, not outside-marker bits.
    if (c == '=')
        return 0;
    const unsigned char v = kBase64DecodeTable[c];
    // Table entries of 64 or more mark characters outside the alphabet. Their marker's bits still
    // go into the bytes.
    return v < 64 ? v : kOutside;
}

bool IsSkipped(unsigned char c) { return (c >= 7 && c <= 13) || c == 32; }

void JoinGroup(const unsigned char in[4], std::string& out, std::size_t count)
{
    // The casts drop bits shifted past eight. For example, sixes 19, 22, 5, 46 give bytes 77, 97,
    // 110.
    const unsigned char bytes[3] = {
        static_cast<unsigned char>((in[0] << 2) | ((in[1] >> 4) & 3)),
        static_cast<unsigned char>((in[1] << 4) | ((in[2] >> 2) & 0x0F)),
        static_cast<unsigned char>((in[2] << 6) | (in[3] & 0x3F)),
    };
    // With a count below 3, only the first bytes are kept.
    out.append(reinterpret_cast<const char*>(bytes), count);
}

// Appends the padded encoding of `bytes` to `out`.
void AppendBase64(std::string_view bytes, std::string& out)
{
    // The alphabet is built once, on the first call, and reused afterwards.
    static const CAlphabet alphabet = BuildAlphabet(kBase64DecodeTable);
    std::size_t o = out.size();
    // The length is rounded up to whole groups of four, so 5 bytes take 8 characters.
    out.resize(o + (bytes.size() + 2) / 3 * 4, '=');
    const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3, o += 4)
        EncodeTriplet(in + i, &out[o], alphabet, 3);
    // One or two bytes are left over. Positions rest+1 to 3 end as "=", so one byte gives two "="
    // and two bytes give one.
    if (const std::size_t rest = bytes.size() - i) {
        EncodeTriplet(in + i, &out[o], alphabet, static_cast<int>(rest));
        for (std::size_t pad = rest + 1; pad < 4; ++pad)
            out[o + pad] = '=';
    }
}

}  // namespace

std::string Base64Encode(std::string_view bytes)
{
    std::string out;
    AppendBase64(bytes, out);
    return out;
}

std::string Base64EncodeLines(std::string_view bytes)
{
    constexpr std::size_t kLineBytes = 57;
    std::string out;
    // 57 bytes make 76 characters, which is 78 with CR LF.
    out.reserve((bytes.size() / kLineBytes + 1) * 78);
    for (std::size_t line = 0; line < bytes.size(); line += kLineBytes) {
        AppendBase64(bytes.substr(line, kLineBytes), out);
        out += "\r\n";
    }
    return out;
}

std::string Base64EncodeUnpadded(std::string_view bytes)
{
    std::string out = Base64Encode(bytes);
    // For empty or all-"=" text, npos+1 wraps to 0 and the whole string is erased.
    out.erase(out.find_last_not_of('=') + 1);
    return out;
}

std::string Base64Decode(std::string_view text)
{
    std::string out;
    out.reserve(text.size() / 4 * 3 + 3);
    unsigned char group[4] = {};
    std::size_t held = 0;
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (IsSkipped(c))
            continue;
        group[held++] = SixBits(c);
        if (held == 4) {
            JoinGroup(group, out, 3);
            held = 0;
        }
    }
    // A leftover of 1 to 3 characters is filled with zero sixes and yields `held` bytes.
    if (held) {
        for (std::size_t k = held; k < 4; ++k)
            group[k] = 0;
        JoinGroup(group, out, held);
    }
    return out;
}
