// mime/custom_lines.h: the custom header lines of a definition as the editor shows them: the body
// format (the "Content-Type: text/markdown" or "text/html" line, body_format.h), the one-click
// unsubscribe link (RFC 8058's List-Unsubscribe and List-Unsubscribe-Post lines), and every other
// line as the user wrote it. Joining what was split gives the lines back byte for byte when
// neither a format nor an unsubscribe line is there.
#pragma once

#include <string>
#include <string_view>

#include "mime/body_format.h"

struct CCustomLines {
    CBodyFormat format = CBodyFormat::Plain;
    // The links of the List-Unsubscribe line, separated by blanks, without angle brackets.
    std::string unsubscribe;
    std::string others;
};

CCustomLines SplitCustomLines(const std::string& customHeaders);
// The format line first, the other lines, then "List-Unsubscribe: <link>, <link>" and, when one
// of the links is https, "List-Unsubscribe-Post: List-Unsubscribe=One-Click" (RFC 8058 3.1: a
// POST goes to an https URI). Every line ends in CRLF.
std::string JoinCustomLines(const CCustomLines& lines);

// Whether `line` opens a List-Unsubscribe field (not List-Unsubscribe-Post), in any letter case.
bool IsUnsubscribeLine(std::string_view line);

// Whether every link of `unsubscribe` (blanks or commas between them, angle brackets optional) is
// an https: or mailto: address with no blank, angle bracket or control byte; the first that is
// not goes into `bad`.
bool ValidUnsubscribeLinks(const std::string& unsubscribe, std::string& bad);
