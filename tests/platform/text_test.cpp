#include <gtest/gtest.h>

#include "platform/text.h"

namespace {

constexpr int kFour = 990001;

// Every marker is filled in one pass: a value holding a marker keeps it as it is.
TEST(FillText, FillsEachMarkerOnceWhateverTheValuesHold)
{
    const CTextEntry entries[] = {{kFour, "%1|%2|%3|%4|%5|100%"}};
    AddTexts(entries, 1);
    struct {
        const char* first;
        const char* second;
        const char* third;
        const char* fourth;
        const char* filled;
    } cases[] = {
        {"a", "b", "c", "d", "a|b|c|d|%5|100%"},
        {"%2", "%3", "%4", "%1", "%2|%3|%4|%1|%5|100%"},
        {"", "", "", "", "||||%5|100%"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(FillText(kFour, c.first, c.second, c.third, c.fourth), c.filled);
}

} // namespace
