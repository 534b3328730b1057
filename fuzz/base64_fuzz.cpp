// Base64 of the authentication exchanges. Decoding takes any text and gives at most as many bytes
// as it has characters; encoding gives one line of the alphabet and padding that decodes back to
// the bytes, followed by the zero bytes the padding stands for.
#include <cstdint>
#include <cstring>

#include "fuzz_support.h"
#include "codec/base64.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string text(fuzz::Bytes(data, size));

    FUZZ_CHECK(Base64Decode(text).size() <= size);

    const std::string encoded = Base64Encode(text);
    FUZZ_CHECK(encoded.size() == (size + 2) / 3 * 4);
    const std::size_t padding = (3 - size % 3) % 3;
    for (std::size_t i = 0; i < encoded.size(); ++i) {
        const char c = encoded[i];
        const bool alphabet = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                              c == '+' || c == '/';
        FUZZ_CHECK(i >= encoded.size() - padding ? c == '=' : alphabet);
    }

    const std::string back = Base64Decode(encoded);
    FUZZ_CHECK(back.size() == encoded.size() / 4 * 3);
    FUZZ_CHECK(size == 0 || std::memcmp(back.data(), data, size) == 0);
    for (std::size_t i = size; i < back.size(); ++i)
        FUZZ_CHECK(back[i] == 0);
    return 0;
}
