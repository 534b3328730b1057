/*
 * Finds a needle in text. Needles longer than kShortNeedle get a Knuth–Morris–Pratt table built
 * once in the constructor; shorter ones use the library search, and Find takes an empty table to
 * mean the latter.
 */
#include "recipients/text_finder.h"

CTextFinder::CTextFinder(std::string_view needle) : needle(needle)
{
    if (needle.size() <= kShortNeedle)
        return;
    // failure[i]: length of the longest proper border of needle[0..i].
    failure.assign(needle.size(), 0);
    std::size_t k = 0;
    for (std::size_t i = 1; i < needle.size(); ++i) {
        // On a mismatch, fall back to the next shorter border; for "abab" the table is 0,0,1,2.
        while (k > 0 && needle[i] != needle[k])
            k = failure[k - 1];
        if (needle[i] == needle[k])
            ++k;
        failure[i] = k;
    }
}

std::size_t CTextFinder::Find(std::string_view text, std::size_t from) const
{
    if (failure.empty())
        return text.find(needle, from);
    std::size_t k = 0;
    for (std::size_t i = from; i < text.size(); ++i) {
        while (k > 0 && text[i] != needle[k])
            k = failure[k - 1];
        // A full match ends at i, so it starts needle.size()-1 characters before it.
        if (text[i] == needle[k] && ++k == needle.size())
            return i + 1 - needle.size();
    }
    return std::string_view::npos;
}
