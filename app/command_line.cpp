/*
 * Takes quoted or blank-separated tokens one at a time off a raw command-line text.
 */
#include "command_line.h"

#include "platform/bytes.h"

void NextToken(int start, std::string& line, std::string& token)
{
    TrimLeft(line);
    // start indexes the line after its leading blanks are trimmed. Past the end, the line is
    // emptied and token keeps its old value.
    const std::size_t begin = static_cast<std::size_t>(start);
    if (begin >= line.size()) {
        line.clear();
        return;
    }

    std::size_t tokenBegin = begin;
    std::size_t end = std::string::npos;    // the character that ended the token, if any
    if (line[begin] == '"') {
        tokenBegin = begin + 1;
        for (std::size_t q = line.find('"', tokenBegin); q != std::string::npos; q = line.find('"', q + 1)) {
            // A backslash before a quote keeps that quote inside the token, and an unclosed quote
            // takes the rest of the line. For "a b" c, the token is a b and the line left is " c".
            if (line[q - 1] != '\\') {
                end = q;
                break;
            }
        }
    } else {
        end = line.find(' ', begin);
    }

    std::string raw = line.substr(tokenBegin, end == std::string::npos ? std::string::npos : end - tokenBegin);
    token.clear();
    for (std::size_t i = 0; i < raw.size(); ++i)
        if (!(raw[i] == '\\' && i + 1 < raw.size() && raw[i + 1] == '"'))
            token += raw[i];

    if (end == std::string::npos || end + 1 >= line.size())
        line.clear();
    else
        line.erase(0, end + 1);
}
