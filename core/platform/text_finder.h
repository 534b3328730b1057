// platform/text_finder.h: finds a fixed text in a longer one in time linear in both lengths, and
// replaces every occurrence of one.
// Column names and separators come from user files and may be megabytes long; std::string::find
// compares the whole needle at each candidate position, which is quadratic on texts like
// "aaaa…" searched for "aaa…b". Short needles keep that search (at most kShortNeedle times the
// text length); long ones use Knuth-Morris-Pratt with a failure table built once.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

class CTextFinder {
public:
    static constexpr std::size_t kShortNeedle = 32;

    explicit CTextFinder(std::string_view needle);

    // First position >= from where the needle starts in `text`; npos if none. An empty needle
    // matches at `from` (when from <= text.size()).
    std::size_t Find(std::string_view text, std::size_t from) const;

    std::size_t Size() const { return needle.size(); }

private:
    std::string_view needle;
    std::vector<std::size_t> failure; // empty for short needles
};

// Replaces every occurrence of `search` left to right; inserted text is not rescanned. An empty
// `search` changes nothing. Linear in the lengths of the texts.
void ReplaceAll(std::string& target, std::string_view search, std::string_view replacement);
