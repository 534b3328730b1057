/*
 * Splits custom header text into its body format, the links of one List-Unsubscribe field and
 * every other line, and joins such parts back into header lines. It also checks unsubscribe links.
 * Links is the tokenizer for splitting, joining and checking, so a stored link never keeps its
 * angle brackets or commas.
 */
#include "mime/custom_lines.h"

#include <vector>

#include "platform/bytes.h"

namespace {

constexpr std::string_view kUnsubscribe = "List-Unsubscribe:";
constexpr std::string_view kUnsubscribePost = "List-Unsubscribe-Post:";

std::vector<std::string> Links(const std::string& text)
{
    std::vector<std::string> links;
    std::string link;
    for (char c : text + " ") {
        if (IsWhiteSpace(c) || c == ',' || c == '<' || c == '>') {
            if (!link.empty())
                links.push_back(std::move(link));
            link.clear();
        } else {
            link += c;
        }
    }
    return links;
}

}  // namespace

bool IsUnsubscribeLine(std::string_view line) { return StartsWithNoCase(line, kUnsubscribe); }

CCustomLines SplitCustomLines(const std::string& customHeaders)
{
    CCustomLines lines;
    lines.format = BodyFormatOf(customHeaders);
    const std::string rest = SentCustomHeaders(customHeaders);
    std::size_t start = 0;
    bool found = false;
    while (start < rest.size()) {
        std::size_t end = rest.find('\n', start);
        end = end == std::string::npos ? rest.size() : end + 1;
        const std::string_view line = std::string_view(rest).substr(start, end - start);
        // Every List-Unsubscribe-Post line is left out of others, because JoinCustomLines writes
        // its own when a link is https.
        if (StartsWithNoCase(line, kUnsubscribePost)) {
            found = true;
        } else if (IsUnsubscribeLine(line) && lines.unsubscribe.empty()) {
            found = true;
            std::string value(line.substr(kUnsubscribe.size()));
            for (const std::string& link : Links(value))
                lines.unsubscribe += (lines.unsubscribe.empty() ? "" : " ") + link;
        } else {
            lines.others += line;
        }
        start = end;
    }
    if (!found)
        lines.others = rest;
    return lines;
}

std::string JoinCustomLines(const CCustomLines& lines)
{
    std::string joined;
    if (lines.format == CBodyFormat::Markdown)
        joined += "Content-Type: text/markdown\r\n";
    else if (lines.format == CBodyFormat::Html)
        joined += "Content-Type: text/html\r\n";
    joined += lines.others;
    const std::vector<std::string> links = Links(lines.unsubscribe);
    if (links.empty())
        return joined;
    // Puts the List-Unsubscribe field on a line of its own when the last other line has no line
    // end.
    if (!joined.empty() && joined.back() != '\n')
        joined += "\r\n";
    joined += "List-Unsubscribe: ";
    bool https = false;
    for (std::size_t i = 0; i < links.size(); ++i) {
        joined += (i ? ", <" : "<") + links[i] + ">";
        https = https || StartsWithNoCase(links[i], "https://");
    }
    joined += "\r\n";
    if (https)
        joined += "List-Unsubscribe-Post: List-Unsubscribe=One-Click\r\n";
    return joined;
}

bool ValidUnsubscribeLinks(const std::string& unsubscribe, std::string& bad)
{
    for (const std::string& link : Links(unsubscribe)) {
        const bool scheme = (StartsWithNoCase(link, "https://") && link.size() > 8) ||
                            (StartsWithNoCase(link, "mailto:") && link.size() > 7);
        bool clean = true;
        for (unsigned char c : link)
            clean = clean && c >= 0x20 && c != 0x7F && c != '"';
        if (!scheme || !clean) {
            bad = link;
            return false;
        }
    }
    return true;
}
