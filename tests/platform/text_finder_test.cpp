// The linear text search against the standard library's, on texts full of near matches.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "platform/text_finder.h"

namespace {

TEST(TextFinder, AgreesWithStringFind)
{
    std::mt19937 random(7);
    auto text = [&](std::size_t size) {
        std::string t;
        for (std::size_t i = 0; i < size; ++i)
            t.push_back(random() % 8 == 0 ? 'b' : 'a'); // mostly 'a': many partial matches
        return t;
    };
    for (int round = 0; round < 300; ++round) {
        const std::string needle = text(1 + random() % 60); // both sides of kShortNeedle
        const std::string haystack = text(random() % 400) + (round % 2 ? needle : "") + text(random() % 50);
        const CTextFinder finder(needle);
        for (std::size_t from = 0; from <= haystack.size(); from += 1 + random() % 7)
            ASSERT_EQ(finder.Find(haystack, from), haystack.find(needle, from))
                << "needle " << needle << " in " << haystack << " from " << from;
    }
}

TEST(TextFinder, PastTheEnd)
{
    const std::string needle(40, 'x');
    EXPECT_EQ(CTextFinder(needle).Find(needle, 1), std::string::npos);
    EXPECT_EQ(CTextFinder(needle).Find(needle, 99), std::string::npos);
    EXPECT_EQ(CTextFinder("x").Find("x", 99), std::string::npos);
}

} // namespace
