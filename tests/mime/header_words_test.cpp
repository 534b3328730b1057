// Encoded words within RFC 2047's 75 characters, for every charset and every kind of value: cut
// between whole escapes and whole characters, folded between words, and short values unchanged.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mime/header_block.h"
#include "mime/header_words.h"
#include "mime_test_support.h"
#include "mime/quoted_printable.h"
#include "platform/charset.h"

namespace {

// The words of a folded value and the bytes they stand for ("_" a blank, "=XX" a byte; a blank
// that the ISO-8859-1 form keeps stays a blank).
std::vector<std::string> Words(const std::string& value)
{
    std::vector<std::string> words;
    std::size_t start = 0;
    while (start <= value.size()) {
        const std::size_t end = value.find("\r\n ", start);
        words.push_back(value.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos)
            break;
        start = end + 3;
    }
    return words;
}

std::string Decoded(const std::vector<std::string>& words)
{
    std::string text;
    for (const std::string& word : words) {
        const std::size_t q = word.find("?Q?");
        for (std::size_t i = q + 3; i + 2 < word.size(); ++i) {
            if (word[i] == '_')
                text += ' ';
            else if (word[i] == '=')
                text += static_cast<char>(std::stoi(word.substr(i + 1, 2), nullptr, 16)), i += 2;
            else
                text += word[i];
        }
    }
    return text;
}

// As BuildHeader encodes a subject.
std::string Subject(std::string value)
{
    EncodeHeaderWord(value);
    FoldEncodedWord(value);
    return value;
}

struct CLongCase {
    const char* name;
    std::string value;
    std::string (*encode)(std::string);
};

const CLongCase kLongCases[] = {
    {"latin-1 subject of 73 columns", std::string(72, 'x') + "\xE9", Subject},
    {"latin-1 subject of escapes only", std::string(70, '\xE9'), Subject},
    {"latin-1 subject across several lines", std::string(200, 'a') + "\xE9" + std::string(100, '=') , Subject},
    {"utf-8 subject", std::string(60, 'a') + "\xc3\xa9\xe2\x82\xac" + std::string(30, 'b'), Subject},
    {"utf-8 subject of four-byte characters", [] { std::string s; for (int i = 0; i < 30; ++i) s += "\xf0\x9f\x98\x80"; return s; }(), Subject},
};

TEST(EncodedWordLength, LongValuesSplitIntoWordsOfAtMost75)
{
    for (const CLongCase& c : kLongCases) {
        const std::string encoded = c.encode(c.value);
        const std::vector<std::string> words = Words(encoded);
        EXPECT_GT(words.size(), 1u) << c.name;
        for (const std::string& word : words) {
            EXPECT_LE(word.size(), kEncodedWordLimit) << c.name << ": " << word;
            EXPECT_EQ(word.rfind("=?", 0), 0u) << c.name << ": " << word;
            EXPECT_EQ(word.substr(word.size() - 2), "?=") << c.name << ": " << word;
            // No escape cut in two, no UTF-8 character split between words.
            if (IsUtf8Text(c.value)) {
                EXPECT_TRUE(IsValidUtf8(Decoded({word}))) << c.name << ": " << word;
            }
        }
        EXPECT_EQ(Decoded(words), c.value) << c.name;
    }
}

TEST(EncodedWordLength, ShortValuesStayAsTheyWere)
{
    EXPECT_EQ(Subject("Caf\xE9 news"), "=?ISO-8859-1?Q?Caf=E9 news?=");
    EXPECT_EQ(Subject("Zo\xc3\xab"), "=?UTF-8?Q?Zo=C3=AB?=");
    // The longest word of each charset that fits.
    EXPECT_EQ(Subject(std::string(55, 'x') + "\xE9").size(), 75u);
    EXPECT_EQ(Words(Subject(std::string(55, 'x') + "\xE9")).size(), 1u);
    EXPECT_EQ(EncodeDisplayName("\"Ren\xe9 Roe\""), "=?ISO-8859-1?Q?Ren=E9_Roe?=");
}

// A name stays one word whatever its length: readers join the words of a phrase with a blank.
TEST(EncodedWordLength, NamesStayOneWord)
{
    for (const std::string& name : {std::string(100, 'n') + "\xE9", "Zo\xc3\xab " + std::string(120, 'z')}) {
        const std::string encoded = EncodeDisplayName(name);
        EXPECT_EQ(Words(encoded).size(), 1u) << encoded;
        EXPECT_EQ(Decoded(Words(encoded)), name);
    }
}

// A typed ASCII subject that looks like an encoded word is no word of ours: it goes out as typed.
TEST(EncodedWordLength, TypedTextThatLooksLikeAWordStaysAsTyped)
{
    CFakePlatform platform;
    for (const std::string& typed : {"=?ISO-8859-1?Q?" + std::string(70, 'x') + "?=", std::string("=?ISO-8859-1?Q?x")}) {
        CMailMessage m;
        m.subject = typed;
        m.organization = typed;
        m.recipientAddresses = {"a@x.test"};
        m.recipientNames = {""};
        ASSERT_EQ(BuildHeader(m, "Quillet", 1, platform), 1);
        EXPECT_NE(m.headerText.find("\r\nSubject: " + typed + "\r\n"), std::string::npos) << m.headerText;
        EXPECT_NE(m.headerText.find("\r\nOrganization: " + typed + "\r\n"), std::string::npos) << m.headerText;
    }
}

}  // namespace
