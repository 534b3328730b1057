// codec/triplet.h: the 3-bytes-to-4-characters step shared by base64 (codec/base64.h), the attachment encoder and
// the password scrambling, and the two alphabets it is used with.
//
// Each alphabet is kept as a 128-entry decoding table (character code -> 6-bit value, 255
// outside the alphabet); the encoding alphabet is derived from it.
#pragma once

#include <array>
#include <cstdint>

using CDecodeTable = std::array<std::uint8_t, 128>;
using CAlphabet = std::array<char, 64>;

extern const CDecodeTable kBase64DecodeTable;   // RFC 2045: A-Z a-z 0-9 + /
extern const CDecodeTable kXxDecodeTable;       // XX: + - 0-9 A-Z a-z

// For every code 0..127 whose table entry v is below 64, alphabet[v] = that code (later codes
// overwriting earlier ones).
CAlphabet BuildAlphabet(const CDecodeTable& table);

// Writes the four 6-bit values of `count` (1..3) source bytes as alphabet characters; missing
// bytes count as zero and all four characters are always written.
void EncodeTriplet(const unsigned char* source, char* destination, const CAlphabet& alphabet, int count);
