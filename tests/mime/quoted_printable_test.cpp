#include <gtest/gtest.h>

#include <random>
#include <string>

#include "mime/header_words.h"
#include "mime/quoted_printable.h"
#include "platform/charset.h"

namespace {

std::string Repeat(const std::string& piece, int count)
{
    std::string out;
    for (int i = 0; i < count; ++i)
        out += piece;
    return out;
}

const std::string a70 = std::string(70, 'a');

struct CQpCase {
    const char* name;
    std::string in;
    int result;
    std::string out;   // the text afterwards
};

const CQpCase kQpCases[] = {
    {"empty", "", 0, ""},
    {"ascii with = and a long line stays", "a=b == c\r\n" + std::string(200, 'x') + "\r\n", 0,
     "a=b == c\r\n" + std::string(200, 'x') + "\r\n"},
    {"8-bit commits the =", "caf\xE9 = x", 1, "caf=E9 =3D x"},
    {"DEL is escaped", "\x7F", 1, "=7F"},
    {"escapes use upper-case hex", "\xFF\x80\xab", 1, "=FF=80=AB"},
    {"CRLF kept, trailing blanks and tabs kept", "\xE9 \t\r\nnext  \r\n", 1, "=E9 \t\r\nnext  \r\n"},
    {"? _ tab and controls are not escaped", "\xE9?_\t\x01", 1, "=E9?_\t\x01"},
    // The first byte is column 0: the first line holds 73 bytes before its soft break.
    {"first line breaks after 73 bytes", std::string(80, 'a') + "\xE9", 1,
     std::string(73, 'a') + "=\r\n" + std::string(7, 'a') + "=E9"},
    // After a line feed the next byte is column 1: later lines hold 72 bytes.
    {"later line breaks after 72 bytes", "\xE9\n" + std::string(80, 'b'), 1,
     "=E9\n" + std::string(72, 'b') + "=\r\n" + std::string(8, 'b')},
    {"CRLF line then long line", "\xE9\r\n" + std::string(150, 'b'), 1,
     "=E9\r\n" + std::string(72, 'b') + "=\r\n" + std::string(72, 'b') + "=\r\n" + std::string(6, 'b')},
    {"first line after an escape: 74 characters before the break", "\xE9" + std::string(200, 'a'), 1,
     "=E9" + std::string(70, 'a') + "=\r\n" + std::string(72, 'a') + "=\r\n" + std::string(58, 'a')},
    // An escape may start at column 70 (ending at 72); at 71 it moves to a new line whole.
    {"escape at column 70 stays", a70 + "\xE9", 1, a70 + "=E9"},
    {"escape at column 71 moves", a70 + "a\xE9", 1, a70 + "a=\r\n=E9"},
    {"escape at column 70 of a later line stays", "\n" + std::string(69, 'a') + "\xE9", 1,
     "\n" + std::string(69, 'a') + "=E9"},
    {"escape at column 71 of a later line moves", "\n" + a70 + "\xE9", 1, "\n" + a70 + "=\r\n=E9"},
    // A moved escape counts as columns 0-2, so 70 more bytes fit on its line.
    {"line after a moved escape", a70 + "a\xE9" + std::string(80, 'c'), 1,
     a70 + "a=\r\n=E9" + std::string(70, 'c') + "=\r\n" + std::string(10, 'c')},
    // 24 escapes (72 characters) a line, never one split across a soft break.
    {"100 escapes on one line", std::string(100, '\xE9'), 1,
     Repeat(Repeat("=E9", 24) + "=\r\n", 4) + Repeat("=E9", 4)},
    // A carriage return is an ordinary byte: it can be pushed onto the next line.
    {"CR past the limit", std::string(73, 'a') + "\r\n\xE9", 1, std::string(73, 'a') + "=\r\n\r\n=E9"},
};

TEST(EncodeQuotedPrintable, Table)
{
    for (const auto& c : kQpCases) {
        std::string text = c.in;
        EXPECT_EQ(EncodeQuotedPrintable(text, 72), c.result) << c.name;
        EXPECT_EQ(text, c.out) << c.name;
    }
}

TEST(EncodeQuotedPrintable, OtherLimit)
{
    std::string text = std::string(12, 'a') + "\xE9\xE9\xE9\xE9";
    EXPECT_EQ(EncodeQuotedPrintable(text, 10), 1);
    EXPECT_EQ(text, std::string(11, 'a') + "=\r\na=E9=E9=E9=\r\n=E9");
}

std::string DecodeQuotedPrintable(const std::string& text)
{
    auto hex = [](char c) { return c <= '9' ? c - '0' : c - 'A' + 10; };
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '=') {
            out += text[i];
        } else if (text.compare(i + 1, 2, "\r\n") == 0) {
            i += 2;
        } else {
            out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
            i += 2;
        }
    }
    return out;
}

// Random 8-bit text with short and long lines: the encoding decodes back to the input, holds
// only bytes 0-126, and no line is longer than 74 characters before its CRLF (RFC 2045: 76).
TEST(EncodeQuotedPrintable, RandomTextRoundTrips)
{
    std::mt19937 random(7);
    for (int round = 0; round < 200; ++round) {
        std::string text;
        const int length = static_cast<int>(random() % 600);
        for (int i = 0; i < length; ++i) {
            switch (random() % 8) {
            case 0: text += static_cast<char>(128 + random() % 128); break;
            case 1: text += (random() % 10 == 0) ? "\r\n" : "="; break;
            default: text += static_cast<char>(' ' + random() % 95); break;
            }
        }
        text += '\xE9';
        std::string encoded = text;
        ASSERT_EQ(EncodeQuotedPrintable(encoded, 72), 1);
        EXPECT_EQ(DecodeQuotedPrintable(encoded), text);
        std::size_t lineStart = 0;
        for (std::size_t i = 0; i < encoded.size(); ++i) {
            ASSERT_LE(static_cast<unsigned char>(encoded[i]), 126u);
            if (encoded[i] == '\n') {
                EXPECT_LE(i - lineStart, 75u) << "line too long in round " << round;
                lineStart = i + 1;
            }
        }
        EXPECT_LE(encoded.size() - lineStart, 74u);
    }
}

struct CWordCase {
    const char* name;
    std::string in;
    int result;
    std::string out;
};

const CWordCase kWordCases[] = {
    {"8-bit subject", "Caf\xE9", 1, "=?ISO-8859-1?Q?Caf=E9?="},
    {"plain with = unchanged", "a = b", 0, "a = b"},
    {"empty unchanged", "", 0, ""},
    {"blank stays a blank", "\xE9t\xE9 2026", 1, "=?ISO-8859-1?Q?=E9t=E9 2026?="},
    // The opening text is not counted: the soft break falls after 73 bytes of the value.
    {"long value keeps its soft break inside the word", std::string(80, 'x') + "\xE9", 1,
     "=?ISO-8859-1?Q?" + std::string(73, 'x') + "=\r\n" + std::string(7, 'x') + "=E9?="},
};

TEST(EncodeHeaderWord, Table)
{
    for (const auto& c : kWordCases) {
        std::string value = c.in;
        EXPECT_EQ(EncodeHeaderWord(value), c.result) << c.name;
        EXPECT_EQ(value, c.out) << c.name;
    }
}

TEST(EncodeHeaderWord, SecondPassLeavesTheWordAlone)
{
    std::string value = "Caf\xE9";
    ASSERT_EQ(EncodeHeaderWord(value), 1);
    const std::string once = value;
    EXPECT_EQ(EncodeHeaderWord(value), 0);
    EXPECT_EQ(value, once);
}

} // namespace

namespace {

// The bytes an encoded word stands for (RFC 2047 "Q"): "_" a blank, "=XX" a byte.
std::string DecodeWord(const std::string& word, std::string& charset)
{
    const std::size_t q = word.find("?Q?");
    charset = word.substr(2, q - 2);
    std::string text;
    for (std::size_t i = q + 3; i + 2 < word.size(); ++i) {
        if (word[i] == '_')
            text += ' ';
        else if (word[i] == '=')
            text += static_cast<char>(std::stoi(word.substr(i + 1, 2), nullptr, 16)), i += 2;
        else
            text += word[i];
    }
    return text;
}

// UTF-8 values: each word holds whole characters, no line of encoded text passes the column
// rule, and the words together give the value back.
TEST(EncodeHeaderWord, Utf8WordsNeverSplitACharacter)
{
    const std::string values[] = {
        "Zo\xc3\xab",
        std::string(71, 'a') + "\xd0\x94\xd0\xb0\xe2\x82\xac\xf0\x9f\x98\x80" + std::string(80, 'b') + "\xc3\xab",
        std::string(60, '\xe2') + "",   // not UTF-8: the ISO-8859-1 word of old
        [] { std::string s; for (int i = 0; i < 40; ++i) s += "\xf0\x9f\x98\x80 ?_="; return s; }(),
    };
    for (const std::string& value : values) {
        std::string encoded = value;
        ASSERT_EQ(EncodeHeaderWord(encoded), 1);
        if (!IsUtf8Text(value)) {
            EXPECT_EQ(encoded.rfind("=?ISO-8859-1?Q?", 0), 0u);
            continue;
        }
        std::string joined;
        std::size_t start = 0;
        while (start < encoded.size()) {
            std::size_t end = encoded.find("\r\n ", start);
            const std::string word = encoded.substr(start, end == std::string::npos ? std::string::npos : end - start);
            std::string charset;
            const std::string text = DecodeWord(word, charset);
            EXPECT_EQ(charset, "UTF-8");
            EXPECT_TRUE(IsValidUtf8(text)) << word;
            EXPECT_LE(word.size(), std::string("=?UTF-8?Q??=").size() + 73) << word;
            EXPECT_EQ(word.find_first_of(" ?", 10), word.size() - 2) << word;   // no blank or "?" inside
            joined += text;
            start = end == std::string::npos ? encoded.size() : end + 3;
        }
        EXPECT_EQ(joined, value);
    }
    std::string short8 = "Zo\xc3\xab Smith";
    EncodeHeaderWord(short8);
    EXPECT_EQ(short8, "=?UTF-8?Q?Zo=C3=AB_Smith?=");
}

struct CAddressCase {
    const char* name;
    std::string in;
    std::string out;
};

const CAddressCase kAddressCases[] = {
    {"ascii untouched", "Smith\\, John <j@x.test>; a@x.test", "Smith\\, John <j@x.test>; a@x.test"},
    {"utf-8 name", "Zo\xc3\xab <z@x.test>", "=?UTF-8?Q?Zo=C3=AB?= <z@x.test>"},
    {"latin-1 name, blanks kept around", " Ren\xe9 Roe  <r@x.test>, b@x.test",
     " =?ISO-8859-1?Q?Ren=E9_Roe?= <r@x.test>, b@x.test"},
    {"quotes dropped", "\"Zo\xc3\xab, A\" <z@x.test>", "=?UTF-8?Q?Zo=C3=AB=2C_A?= <z@x.test>"},
    {"bare address stays", "zo\xc3\xab@x.test", "zo\xc3\xab@x.test"},
};

TEST(EncodeAddressList, Table)
{
    for (const CAddressCase& c : kAddressCases)
        EXPECT_EQ(EncodeAddressList(c.in), c.out) << c.name;
}

}  // namespace
