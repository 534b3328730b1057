/*
 * Searches for a fixed needle either with std::string_view::find, when it is at most kShortNeedle
 * characters, or with a failure table the constructor fills once, so Find never moves backwards
 * through the text. The finder keeps only a view of the needle, whose storage must outlive it.
 * ReplaceAll reuses one finder for every search and builds the new text in a separate string.
 */
#include "platform/text_finder.h"

CTextFinder::CTextFinder(std::string_view needle) : needle(needle)
{
    // Short needles leave `failure` empty, which is how Find chooses std::string_view::find.
    if (needle.size() <= kShortNeedle)
        return;
    // failure[i]: length of the longest proper border of needle[0..i].
    failure.assign(needle.size(), 0);
    std::size_t k = 0;
    for (std::size_t i = 1; i < needle.size(); ++i) {
        // A mismatch falls back to the next shorter border instead of restarting at zero: for
        // "aabaab" the table comes out 0,1,0,1,2,3.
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
        // A match ending at i began needle.size()-1 characters earlier: a 40-character needle
        // completed at i=99 starts at 60.
        if (text[i] == needle[k] && ++k == needle.size())
            return i + 1 - needle.size();
    }
    return std::string_view::npos;
}

void ReplaceAll(std::string& target, std::string_view search, std::string_view replacement)
{
    if (search.empty())
        return;
    const CTextFinder finder(search);
    std::size_t at = finder.Find(target, 0);
    if (at == std::string::npos)
        return;
    // Built aside in one pass: `search` or `replacement` may view into `target`.
    std::string result;
    result.reserve(target.size());
    std::size_t from = 0;
    // Each search resumes just after the previous match, so matches never overlap and inserted
    // text is not searched: "aaaa" with "aa" replaced by "b" gives "bb".
    for (; at != std::string::npos; at = finder.Find(target, from)) {
        result.append(target, from, at - from);
        result.append(replacement);
        from = at + search.size();
    }
    result.append(target, from);
    target = std::move(result);
}
