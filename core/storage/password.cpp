#include "storage/password.h"

#include <algorithm>
#include <string_view>

#include "storage/line_coder.h"

namespace {

void DropFinalLineEnd(std::string& text)
{
    if (text.size() >= 3)
        text.resize(text.size() - 2);
}

} // namespace

std::string ScramblePassword(const std::string& text)
{
    std::string xx = EncodeLines(text, kLineCodeXx);
    DropFinalLineEnd(xx);
    std::string base64 = EncodeLines(xx, kLineCodeBase64);
    DropFinalLineEnd(base64);
    // Every base64 line but the last holds 57 bytes, a whole number of groups, so dropping the
    // breaks between lines leaves one valid line.
    base64.erase(std::remove_if(base64.begin(), base64.end(), [](char c) { return c == '\r' || c == '\n'; }),
                 base64.end());
    return kPasswordMarker + base64;
}

int UnscramblePassword(std::string& text)
{
    const std::string_view marker = kPasswordMarker;
    if (std::string_view(text).substr(0, marker.size()) != marker)
        return 0;
    const std::string xx = DecodeLines(std::string_view(text).substr(marker.size()), kLineCodeBase64);
    text = DecodeLines(xx, kLineCodeXx);
    return 1;
}
