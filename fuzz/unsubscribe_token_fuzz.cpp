// A reply's Subject to the unsubscribe request finder, what it finds to the token check, and a
// link to the mailto rewriter. A token is taken only when it is, letter case of the MAC aside,
// the one the key makes for the copy it names; nothing but the key's own tokens is ever taken
// (the input cannot know the key's MAC but by making the token a real run would). The rewritten
// link stays one header word: it gains no blank, line break or angle bracket.
#include <cstdint>

#include "fuzz_support.h"
#include "mime/unsubscribe_token.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const CUnsubscribeKey key = [] {
        CUnsubscribeKey made;
        made.SetBytes(std::string(CUnsubscribeKey::kSize, '\x5a'));
        return made;
    }();
    const std::string_view input = fuzz::Bytes(data, size);
    std::string token;
    if (UnsubscribeTokenInSubject(input, token)) {
        FUZZ_CHECK(token.size() >= 3 && token.find_first_of(" \t\r\n") == std::string::npos);
        FUZZ_CHECK(input.find(token) != std::string_view::npos);
    }
    std::string tag;
    int number = 0;
    if (CheckUnsubscribeToken(key, input, tag, number)) {
        std::string upper(input);
        const std::size_t dash = upper.rfind('-');
        for (std::size_t i = dash; i < upper.size(); ++i)
            upper[i] = static_cast<char>(upper[i] >= 'a' && upper[i] <= 'z' ? upper[i] - 'a' + 'A' : upper[i]);
        upper[0] = 'q';
        FUZZ_CHECK(UnsubscribeToken(key, tag, number) == upper);
        FUZZ_CHECK(number > 0);
    }
    // A token made from any run tag checks out as itself.
    const std::string made = UnsubscribeToken(key, input.substr(0, 64), static_cast<int>(size % 1000) + 1);
    if (!input.empty()) {
        FUZZ_CHECK(CheckUnsubscribeToken(key, made, tag, number));
        FUZZ_CHECK(number == static_cast<int>(size % 1000) + 1);
    }
    const bool clean = input.find_first_of(std::string(" \t\r\n<>\0", 7)) == std::string_view::npos;
    if (clean) {
        const std::string link = MailtoWithToken(input, "q-T-1-MAC");
        FUZZ_CHECK(link.find_first_of(std::string(" \t\r\n<>\0", 7)) == std::string::npos);
    }
    return 0;
}
