/*
 * Converts bytes to and from line-oriented base64 or XX text, with both types described by a small
 * record of decode table, bytes per line and whether a line opens with a length character.
 * Encoding builds its alphabet from the decode table, so both directions share one character
 * mapping. Decoding walks the text line by line and hands each line's groups of four to a helper
 * that reports whether the text ended.
 */
#include "storage/line_coder.h"

#include <algorithm>

#include "codec/base64.h"
#include "codec/triplet.h"

namespace {

struct CLineCode {
    const CDecodeTable* table;
    std::size_t lineBytes;
    bool lengthCharacter;
};

// Base64 lines carry 57 bytes (76 characters) and no length character; XX lines carry 45 bytes (60
// characters) after their length character.
bool Lookup(int type, CLineCode& code)
{
    if (type == kLineCodeBase64)
        code = {&kBase64DecodeTable, 57, false};
    else if (type == kLineCodeXx)
        code = {&kXxDecodeTable, 45, true};
    else
        return false;
    return true;
}

// The character's 6-bit value, or 255 when it lies outside the alphabet.
std::uint8_t ValueOf(const CDecodeTable& table, char c)
{
    // The cast keeps bytes above 127 from going negative, and the size check means no character
    // can index past the table.
    auto code = static_cast<unsigned char>(c);
    return code < table.size() ? table[code] : 255;
}

} // namespace

std::string EncodeLines(std::string_view source, int type)
{
    // Base64 has its own encoder, so only XX uses the loop below.
    if (type == kLineCodeBase64)
        return Base64EncodeLines(source);
    CLineCode code{};
    if (!Lookup(type, code))
        return {};
    const CAlphabet alphabet = BuildAlphabet(*code.table);
    const auto* bytes = reinterpret_cast<const unsigned char*>(source.data());

    std::string out;
    // Reserves enough for full lines plus one more: for XX, 60 characters, one length character
    // and CR LF per line.
    out.reserve((source.size() / code.lineBytes + 1) * (code.lineBytes / 3 * 4 + 3));
    for (std::size_t start = 0; start < source.size(); start += code.lineBytes) {
        const std::size_t count = std::min(code.lineBytes, source.size() - start);
        if (code.lengthCharacter)
            out += alphabet[count];
        for (std::size_t i = 0; i < count; i += 3) {
            char group[4];
            const int n = static_cast<int>(std::min<std::size_t>(3, count - i));
            EncodeTriplet(bytes + start + i, group, alphabet, n);
            // For that 2-byte line, n is 2, so one group is written, ending in one '='.
            if (n < 3)
                group[3] = '=';
            if (n < 2)
                group[2] = '=';
            out.append(group, 4);
        }
        out += "\r\n";
    }
    return out;
}

namespace {

// Appends the first `wanted` bytes `line`'s groups of four give; false when a group was short
// (padding or a character outside the code), which ends the text.
bool DecodeLine(std::string_view line, std::size_t wanted, const CDecodeTable& table, std::string& out)
{
    std::size_t given = 0;
    for (std::size_t i = 0; given < wanted && i < line.size(); i += 4) {
        std::uint8_t v[4];
        for (std::size_t k = 0; k < 4; ++k)
            v[k] = i + k < line.size() ? ValueOf(table, line[i + k]) : 255;
        unsigned char bytes[3];
        int n = 3;
        if (v[0] == 255 || v[1] == 255)
            n = 0;
        else if (v[2] == 255)
            n = 1;
        else if (v[3] == 255)
            n = 2;
        if (n > 0)
            bytes[0] = static_cast<unsigned char>((v[0] << 2) | (v[1] >> 4));
        if (n > 1)
            bytes[1] = static_cast<unsigned char>(((v[1] & 0x0F) << 4) | (v[2] >> 2));
        if (n > 2)
            bytes[2] = static_cast<unsigned char>(((v[2] & 0x03) << 6) | v[3]);
        // Caps the bytes taken at what is still wanted, so an XX length below the group total
        // drops the surplus.
        const std::size_t take = std::min<std::size_t>(static_cast<std::size_t>(n), wanted - given);
        out.append(reinterpret_cast<const char*>(bytes), take);
        given += take;
        // A group that yielded fewer than 3 bytes ends the whole text, not just this line.
        if (n < 3)
            return false;
    }
    return true;
}

}  // namespace

std::string DecodeLines(std::string_view source, int type)
{
    CLineCode code{};
    if (!Lookup(type, code))
        return {};
    const CDecodeTable& table = *code.table;

    std::string out;
    out.reserve(source.size() / 4 * 3 + 3);
    std::size_t position = 0;
    while (position < source.size()) {
        std::size_t end = source.find_first_of("\r\n", position);
        if (end == std::string_view::npos)
            end = source.size();
        std::string_view line = source.substr(position, end - position);
        // An empty line, including a second line end such as CR CR, stops decoding.
        if (line.empty())
            break;
        position = end;
        if (position < source.size() && source[position] == '\r')
            ++position;
        if (position < source.size() && source[position] == '\n')
            ++position;

        std::size_t wanted;
        if (code.lengthCharacter) {
            const std::uint8_t length = ValueOf(table, line.front());
            if (length == 255)
                break;   // not an XX line at all
            wanted = length;
            line.remove_prefix(1);
        } else {
            // Example: "QQ==" wants 3 bytes, but the group gives 1 and ends the text; a
            // 10-character line wants 6, so its last two characters are never read.
            wanted = line.size() / 4 * 3;
        }

        if (!DecodeLine(line, wanted, table, out))
            break;
    }
    return out;
}
