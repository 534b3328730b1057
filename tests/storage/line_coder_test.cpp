/*
 * Checks the two line codings against fixed texts and round trips, and feeds the decoder random
 * junk. Each table row pairs plain bytes with a coding type and its encoded text. The first test
 * encodes every row and decodes it back when the type is one of the two known ones, while the
 * third test only decodes. Encoded lines end in CR LF, and decoding accepts CR, LF or no line end,
 * stopping at the first empty line or short group.
 */
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "storage/line_coder.h"

namespace {

// Byte i is (i * 37 + 11) mod 256. Since 37 is odd, the values stay distinct for up to 256 bytes,
// so lengths 0 to 240 give varied bytes at every remainder of three.
std::string AllBytes(std::size_t length)
{
    std::string bytes;
    for (std::size_t i = 0; i < length; ++i)
        bytes += static_cast<char>((i * 37 + 11) & 0xFF);
    return bytes;
}

std::string Sequence(int length)
{
    std::string bytes;
    for (int i = 0; i < length; ++i)
        bytes += static_cast<char>(i);
    return bytes;
}

struct CCodeCase {
    const char* name;
    std::string plain;
    int type;
    std::string encoded;
};

TEST(LineCoder, EncodesLinesOfTheirWidthWithPadding)
{
    // A base64 line holds 57 bytes (19 groups of three, so 76 characters) and an XX line holds 45,
    // so 58 and 46 bytes each spill one byte onto a second, padded line. An unknown type encodes
    // to nothing.
    const CCodeCase cases[] = {
        {"empty base64", "", kLineCodeBase64, ""},
        {"empty XX", "", kLineCodeXx, ""},
        {"base64 two bytes pad once", "Ca", kLineCodeBase64, "Q2E=\r\n"},
        {"base64 one byte pads twice", "C", kLineCodeBase64, "Qw==\r\n"},
        {"XX full group, length first", "Cat", kLineCodeXx, "1Eq3o\r\n"},
        {"XX pads with = too", "a", kLineCodeXx, "-ME==\r\n"},
        {"base64 58 bytes break after 57", Sequence(58), kLineCodeBase64,
         "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8gISIjJCUmJygpKissLS4vMDEyMzQ1Njc4\r\nOQ==\r\n"},
        {"XX 46 bytes break after 45", Sequence(46), kLineCodeXx,
         "h++20+kE3-UQ60Ec91+oC1l+F2VAI3FML4-YO4lkR5VwU6G6X70Ia7mUd8Wgg\r\n-9E==\r\n"},
        {"unknown type", "abc", 3, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(EncodeLines(c.plain, c.type), c.encoded) << c.name;
        if (c.type == kLineCodeBase64 || c.type == kLineCodeXx) {
            EXPECT_EQ(DecodeLines(c.encoded, c.type), c.plain) << c.name;
        }
    }
}

TEST(LineCoder, RoundTripsEveryLengthAndByte)
{
    for (int type : {kLineCodeBase64, kLineCodeXx})
        for (std::size_t length = 0; length <= 240; ++length) {
            const std::string plain = AllBytes(length);
            ASSERT_EQ(DecodeLines(EncodeLines(plain, type), type), plain) << "type " << type << " length " << length;
        }
}

TEST(LineCoder, DecodesLineEndsAndStopsAtEmptyLineOrShortGroup)
{
    // An XX line starts with a length character. With a count of one, '-Eq3o' yields only the
    // first byte, while a count beyond the line gives just what its groups hold.
    const CCodeCase cases[] = {
        {"LF-only lines", "ABCDEF", kLineCodeBase64, "QUJD\nREVG"},
        {"CR-only lines", "ABCDEF", kLineCodeBase64, "QUJD\rREVG"},
        {"no final line end", "ABC", kLineCodeBase64, "QUJD"},
        {"empty line ends the text", "ABC", kLineCodeBase64, "QUJD\r\n\r\nREVG\r\n"},
        {"leading empty line gives nothing", "", kLineCodeBase64, "\r\nQUJD"},
        {"short group ends decoding", "C", kLineCodeBase64, "Qw==QUJD\r\nREVG"},
        {"base64 takes whole groups only", "ABC", kLineCodeBase64, "QUJDRE"},
        {"characters outside the alphabet are absent", "ABC", kLineCodeBase64, "QUJD\x80\xFF==\r\nREVG"},
        {"XX length caps the line", "C", kLineCodeXx, "-Eq3o"},
        {"XX length beyond the line", "Cat", kLineCodeXx, "hEq3o"},
        {"XX line with a bad length character", "", kLineCodeXx, "=Eq3o\r\n1Eq3o"},
        {"all padding", "", kLineCodeBase64, "===="},
        {"unknown type", "", 0, "QUJD"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(DecodeLines(c.encoded, c.type), c.plain) << c.name;
}

// Junk of every shape must decode to something no longer than itself, within its bounds (the
// sanitizer build checks the reads).
TEST(LineCoder, DecodesJunkSafely)
{
    std::mt19937 random(12345);
    const char pool[] = "\r\n=+-/AZaz09\x80\xFF\x00 ";
    // The seed is fixed, so runs repeat. Even rounds draw from the pool and odd rounds draw any
    // byte. sizeof pool - 1 is 16, which drops only the terminator, so the zero byte inside the
    // pool can still be drawn.
    for (int round = 0; round < 3000; ++round) {
        std::string junk(random() % 200, '\0');
        for (char& c : junk)
            c = round % 2 ? static_cast<char>(random()) : pool[random() % (sizeof pool - 1)];
        for (int type : {kLineCodeBase64, kLineCodeXx})
            ASSERT_LE(DecodeLines(junk, type).size(), junk.size());
    }
}

} // namespace
