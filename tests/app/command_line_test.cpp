/*
 * Checks NextToken, which takes the next token off the front of a command line, by making three
 * calls on one line and comparing each token with a table; a separate case shows that a line with
 * nothing left empties the line and leaves the receiving text unchanged.
 */
#include <gtest/gtest.h>

#include "command_line.h"

namespace {

// One case of the table: `tokens` holds the three expected results in order, with "" for each call
// made after the line has run out.
struct TokenCase {
    const char* name;
    const char* line;
    const char* tokens[3];
};

// Three NextToken calls on a copy of the line, as start-up makes them.
const TokenCase kCases[] = {
    {"quoted path with a blank", "\"/home/ann/my lists/a.lst\" a@example.com news",
     {"/home/ann/my lists/a.lst", "a@example.com", "news"}},
    {"backslash-quote pairs become quotes", "\"say \\\"hi\\\" now\" x y", {"say \"hi\" now", "x", "y"}},
    {"quote after a backslash does not close", "\"C:\\dir\\\" rest more", {"C:\\dir\" rest more", "", ""}},
    {"text right after the closing quote starts the next token", "\"a\"b c", {"a", "b", "c"}},
    {"list file only", "default.lst", {"default.lst", "", ""}},
    {"several blanks act as one, a tab does not split", "  a.lst    x\ty   news  ", {"a.lst", "x\ty", "news"}},
    {"unterminated quote runs to the end", "\"open ended", {"open ended", "", ""}},
    {"empty quoted token", "\"\" b c", {"", "b", "c"}},
    {"nothing at all", "   ", {"", "", ""}},
    {"folder paths keep their backslashes", "C:\\m\\a.lst", {"C:\\m\\a.lst", "", ""}},
};

TEST(NextToken, SplitsACommandLineIntoThreeTokens)
{
    for (const auto& c : kCases) {
        std::string line = c.line;
        std::string tokens[3];
        for (auto& token : tokens)
            NextToken(0, line, token);
        for (int i = 0; i < 3; ++i)
            EXPECT_EQ(tokens[i], c.tokens[i]) << c.name << " token " << i;
    }
}

// A line holding only blanks is emptied and the receiving string keeps its earlier value, so a
// value set before the call survives when no token is found.
TEST(NextToken, EmptyLineKeepsTheReceivingText)
{
    std::string line = " ";
    std::string token = "kept";
    NextToken(0, line, token);
    EXPECT_EQ(token, "kept");
    EXPECT_TRUE(line.empty());
}

} // namespace
