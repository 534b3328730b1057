#include <gtest/gtest.h>

#include <string>

#include "platform/charset.h"

namespace {

struct CUtf8Case {
    const char* name;
    std::string text;
    bool valid;
};

const CUtf8Case kUtf8Cases[] = {
    {"ascii", "plain", true},
    {"two bytes", "Zo\xc3\xab", true},
    {"three bytes", "\xe2\x82\xac", true},
    {"four bytes", "\xf0\x9f\x98\x80", true},
    {"highest", "\xf4\x8f\xbf\xbf", true},
    {"latin-1 byte", "Caf\xe9", false},
    {"cut off", "\xe2\x82", false},
    {"lone continuation", "\x80", false},
    {"overlong slash", "\xc0\xaf", false},
    {"overlong three bytes", "\xe0\x80\xaf", false},
    {"surrogate", "\xed\xa0\x80", false},
    {"above U+10FFFF", "\xf4\x90\x80\x80", false},
};

TEST(Charset, Utf8Validity)
{
    for (const CUtf8Case& c : kUtf8Cases) {
        EXPECT_EQ(IsValidUtf8(c.text), c.valid) << c.name;
        // Only 8-bit text that is valid UTF-8 is labelled so; ASCII keeps its old label.
        EXPECT_STREQ(CharsetOf(c.text), c.valid && HasEightBit(c.text) ? "UTF-8" : "ISO-8859-1") << c.name;
    }
}

TEST(Charset, Utf16)
{
    // "Zoë 😀" little-endian: a surrogate pair becomes one four-byte character.
    const std::string le("Z\0o\0\xeb\0 \0\x3d\xd8\x00\xde", 12);
    EXPECT_EQ(Utf16ToUtf8(le, false), "Zo\xc3\xab \xf0\x9f\x98\x80");
    EXPECT_EQ(Utf16ToUtf8(std::string("\0Z\0\xeb", 4), true), "Z\xc3\xab");
    // An unpaired surrogate and a last odd byte cannot be characters.
    EXPECT_EQ(Utf16ToUtf8(std::string("\x3d\xd8" "a\0" "b", 5), false), "\xef\xbf\xbd" "a\xef\xbf\xbd");
    EXPECT_EQ(Latin1ToUtf8("Caf\xe9"), "Caf\xc3\xa9");
    EXPECT_EQ(ToUtf8("Zo\xc3\xab"), "Zo\xc3\xab");
}

}  // namespace
