// The base64 coder of the authentication exchanges. Decoding takes any text, stays within its
// buffer and leaves it zero-terminated; encoding gives one line of the alphabet and padding that
// decodes back to the bytes, followed by the zero bytes the padding stands for. One coder is
// reused, as the exchanges do, so short results after long ones are checked too.
#include <cstdint>
#include <cstring>

#include "fuzz_support.h"
#include "transport/base64_coder.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static CBase64Coder coder;
    const std::string text(fuzz::Bytes(data, size));
    const auto length = static_cast<std::uint32_t>(size);

    coder.DecodeText(text);
    const std::uint32_t decodedLength = coder.GetDecodedLength();
    FUZZ_CHECK(decodedLength <= length);
    FUZZ_CHECK(coder.GetDecoded()[decodedLength] == 0);
    FUZZ_CHECK(coder.DecodedText().size() <= decodedLength);
    coder.DecodeText(text.c_str());   // up to the first zero byte
    FUZZ_CHECK(coder.GetDecoded()[coder.GetDecodedLength()] == 0);

    coder.EncodeText(text);
    const std::string encoded = coder.EncodedText();
    FUZZ_CHECK(encoded.size() == (size + 2) / 3 * 4);
    FUZZ_CHECK(coder.GetEncoded()[encoded.size()] == 0);
    const std::size_t padding = (3 - size % 3) % 3;
    for (std::size_t i = 0; i < encoded.size(); ++i) {
        const char c = encoded[i];
        const bool alphabet = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                              c == '+' || c == '/';
        FUZZ_CHECK(i >= encoded.size() - padding ? c == '=' : alphabet);
    }

    coder.DecodeText(encoded);
    FUZZ_CHECK(coder.GetDecodedLength() == encoded.size() / 4 * 3);
    FUZZ_CHECK(size == 0 || std::memcmp(coder.GetDecoded(), data, size) == 0);
    for (std::uint32_t i = length; i <= coder.GetDecodedLength(); ++i)
        FUZZ_CHECK(coder.GetDecoded()[i] == 0);
    return 0;
}
