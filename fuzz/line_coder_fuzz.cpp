// The line coders beneath password scrambling. DecodeLines takes any text for either type and
// never gives more bytes than it read; EncodeLines gives lines DecodeLines turns back into the
// source; ScramblePassword gives one line that UnscramblePassword turns back into the password.
#include <cstdint>

#include "fuzz_support.h"
#include "codec/triplet.h"
#include "storage/line_coder.h"
#include "storage/password.h"

namespace {

// Every line of an encoded text: up to 60 characters (76 for base64) of the alphabet and '=',
// then CR LF.
void ExpectWellFormed(const std::string& encoded, int type)
{
    const CDecodeTable& table = type == kLineCodeXx ? kXxDecodeTable : kBase64DecodeTable;
    const std::size_t longest = type == kLineCodeXx ? 61 : 76;
    std::size_t lineLength = 0;
    for (std::size_t i = 0; i < encoded.size(); ++i) {
        const auto c = static_cast<unsigned char>(encoded[i]);
        if (c == '\r') {
            FUZZ_CHECK(i + 1 < encoded.size() && encoded[i + 1] == '\n');
            FUZZ_CHECK(lineLength > 0 && lineLength <= longest);
            lineLength = 0;
            ++i;
            continue;
        }
        FUZZ_CHECK(c == '=' || (c < 128 && table[c] < 64));
        ++lineLength;
    }
    FUZZ_CHECK(lineLength == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view source = fuzz::Bytes(data, size);
    for (int type : {kLineCodeBase64, kLineCodeXx}) {
        FUZZ_CHECK(DecodeLines(source, type).size() <= source.size());
        const std::string encoded = EncodeLines(source, type);
        ExpectWellFormed(encoded, type);
        FUZZ_CHECK(DecodeLines(encoded, type) == source);
    }
    FUZZ_CHECK(DecodeLines(source, 3).empty() && EncodeLines(source, 0).empty());

    const std::string password(source);
    std::string stored = ScramblePassword(password);
    FUZZ_CHECK(stored.find_first_of("\r\n") == std::string::npos);
    FUZZ_CHECK(UnscramblePassword(stored) == 1 && stored == password);

    // Whatever follows the marker unscrambles to something, and a text without it stays plain.
    std::string text = kPasswordMarker + password;
    FUZZ_CHECK(UnscramblePassword(text) == 1);
    text = password;
    if (UnscramblePassword(text) == 0)
        FUZZ_CHECK(text == password);
    return 0;
}
