/*
 * Checks ScramblePassword and UnscramblePassword against each other. Fixed pairs pin the exact
 * stored text, and generated long passwords must round-trip on one line. A stored form with a line
 * break inside must still be read. Text that does not begin with the exact prefix is left alone
 * with 0, and any text after the prefix gives 1 without the result growing past it.
 */
#include <gtest/gtest.h>

#include <string>

#include "storage/password.h"

namespace {

// Every stored form in these tests begins with this prefix. A copy that differs only in letter
// case counts as plain text.
const std::string kMarker = "XV5849042XAVZQ2at$%*$@";

TEST(Password, ScramblesToTheStoredForm)
{
    struct {
        std::string plain, stored;
    } const cases[] = {
        {"", kMarker},
        {"a", kMarker + "LU1FPT0="},
        {"secret", kMarker + "NFFxSlhRYUpv"},
        {"\xE9t\xE9 pass", kMarker + "NnVMSGQ2NS1WUXJBPQ=="},
        {std::string(42, 'x'),
         kMarker + "ZVM1VnNTNVZzUzVWc1M1VnNTNVZzUzVWc1M1VnNTNVZzUzVWc1M1VnNTNVZzUzVWc1M1VnNTNVZz"},
    };
    // Each case is checked both ways. Scrambling must give the stored text exactly, and
    // unscrambling that text must return 1 and give back the plain bytes. This includes the empty
    // password, whose stored form is the prefix alone, and non-ASCII bytes.
    for (const auto& c : cases) {
        EXPECT_EQ(ScramblePassword(c.plain), c.stored) << c.plain;
        std::string text = c.stored;
        EXPECT_EQ(UnscramblePassword(text), 1) << c.plain;
        EXPECT_EQ(text, c.plain);
    }
}

// Past 42 bytes the base64 stage spans two lines; the stored form must still be one line.
TEST(Password, LongPasswordsStayOnOneLineAndRoundTrip)
{
    // The lengths lie just past the 42-byte line of the base64 stage and far beyond it. The bytes
    // cycle through 1 to 255, so no zero byte occurs.
    for (std::size_t length : {43u, 44u, 100u, 1000u}) {
        std::string plain;
        for (std::size_t i = 0; i < length; ++i)
            plain += static_cast<char>(1 + i % 255);
        const std::string stored = ScramblePassword(plain);
        EXPECT_EQ(stored.find_first_of("\r\n"), std::string::npos) << length;
        std::string text = stored;
        // ASSERT ends the test when unscrambling fails, since the comparison of the text that
        // follows would mean nothing then.
        ASSERT_EQ(UnscramblePassword(text), 1);
        EXPECT_EQ(text, plain) << length;
    }
}

TEST(Password, ReadsTheLineBrokenFormToo)
{
    // A CRLF sits inside the encoded part, as a base64 stage breaks it past 42 bytes; unscrambling
    // must still give the 43-byte password.
    std::string text = kMarker + "ZlNMWnRTTFp0U0xadFNMWnRTTFp0U0xadFNMWnRTTFp0U0xadFNMWnRTTFp0U0xadFNMWnRTTFp0"
                                 "\r\nU0U9PQ==";
    ASSERT_EQ(UnscramblePassword(text), 1);
    EXPECT_EQ(text, std::string(43, 'y'));
}

TEST(Password, TextWithoutTheMarkerIsPlain)
{
    // The inputs are empty text, an ordinary password, the prefix without its last character, and
    // a lowercased prefix with a valid tail. None begins with the exact prefix, so each gives 0
    // and is left unchanged.
    for (std::string plain : {"", "hunter2", "XV5849042XAVZQ2at$%*$", "xv5849042xavzq2at$%*$@LU1FPT0="}) {
        std::string text = plain;
        EXPECT_EQ(UnscramblePassword(text), 0) << plain;
        EXPECT_EQ(text, plain);
    }
}

TEST(Password, JunkAfterTheMarkerUnscramblesSafely)
{
    // The junk is invalid characters, padding alone, bare line breaks, unpadded base64, and a
    // 7-byte string whose length keeps its leading NUL (a plain char pointer would stop there).
    for (const std::string& junk :
         {std::string("!!!!"), std::string("===="), std::string("\r\n\r\n"), std::string("\x00\xFF\x80QUJD", 7),
          std::string("LU1FPT0")}) {
        std::string text = kMarker + junk;
        EXPECT_EQ(UnscramblePassword(text), 1) << junk;
        // Whatever the decoding makes of the junk, the result must be no longer than the junk
        // itself.
        EXPECT_LE(text.size(), junk.size());
    }
}

} // namespace
