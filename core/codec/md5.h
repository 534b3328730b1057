// codec/md5.h: the MD5 message digest (RFC 1321) and HMAC over it (RFC 2104), for the
// CRAM-MD5 exchange (RFC 2195). Nothing else in the system uses them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

using CMd5Digest = std::array<std::uint8_t, 16>;

class CMd5 {
public:
    CMd5();
    void Update(const void* data, std::size_t length);
    CMd5Digest Final();   // the context must not be updated afterwards

private:
    void Transform(const std::uint8_t block[64]);

    std::uint32_t state[4];
    std::uint64_t bitCount = 0;
    std::uint8_t buffer[64];
};

CMd5Digest Md5(std::string_view data);

// HMAC-MD5 with the 64-byte block: a key longer than 64 bytes is first replaced by its digest.
void HmacMd5(const void* text, std::size_t textLength, const void* key, std::size_t keyLength,
             std::uint8_t digest[16]);
