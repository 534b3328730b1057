/*
 * MD5 digests are computed in pieces: CMd5 holds four 32-bit state words, a 64-byte buffer for a
 * partial block and a running bit count. Update sends each whole 64-byte block to Transform and
 * keeps the rest. Final pads the message, appends its length and reads the state out
 * little-endian. Because Final changes the state, one CMd5 gives one digest: call Update any
 * number of times, then Final once. Md5 hashes one string, and HmacMd5 runs two CMd5 objects over
 * key blocks xored with 0x36 and 0x5c.
 */
#include "codec/md5.h"

#include <algorithm>
#include <cstring>

namespace {

// One constant is added per step of Transform, indexed by the step number.
constexpr std::uint32_t kSine[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};

// This is the rotation for each step: four rounds of 16 steps, each round cycling through four
// amounts.
constexpr int kShift[64] = {
    7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22, 7, 12, 17, 22,
    5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20, 5, 9,  14, 20,
    4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23, 4, 11, 16, 23,
    6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21, 6, 10, 15, 21,
};

// n comes from kShift, which holds values 4 to 23, so neither shift reaches 32.
std::uint32_t RotateLeft(std::uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

}  // namespace

CMd5::CMd5() : state{0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476}, buffer{} {}

void CMd5::Transform(const std::uint8_t block[64])
{
    std::uint32_t x[16];
    // Words are read little-endian whatever the host's byte order.
    for (int i = 0; i < 16; ++i)
        x[i] = std::uint32_t(block[4 * i]) | std::uint32_t(block[4 * i + 1]) << 8 |
               std::uint32_t(block[4 * i + 2]) << 16 | std::uint32_t(block[4 * i + 3]) << 24;
    std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    for (int i = 0; i < 64; ++i) {
        std::uint32_t f;
        int g;
        // Each round of 16 steps has its own mixing function and word order: g runs through i,
        // 5i+1, 3i+5 and 7i, all mod 16.
        if (i < 16) {
            f = (b & c) | (~b & d);
            g = i;
        } else if (i < 32) {
            f = (b & d) | (c & ~d);
            g = (5 * i + 1) % 16;
        } else if (i < 48) {
            f = b ^ c ^ d;
            g = (3 * i + 5) % 16;
        } else {
            f = c ^ (b | ~d);
            g = (7 * i) % 16;
        }
        // The registers rotate: a takes the old d, and b takes the newly mixed value.
        std::uint32_t next = d;
        d = c;
        c = b;
        b = b + RotateLeft(a + f + kSine[i] + x[g], kShift[i]);
        a = next;
    }
    // The block's result is added into the running state, which chains one block to the next.
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
}

void CMd5::Update(const void* data, std::size_t length)
{
    if (length == 0)
        return;
    const auto* in = static_cast<const std::uint8_t*>(data);
    // The bytes already buffered equal the byte count mod 64, read before the count grows.
    std::size_t used = static_cast<std::size_t>((bitCount >> 3) & 63);
    bitCount += std::uint64_t(length) << 3;
    if (used) {
        std::size_t take = std::min<std::size_t>(64 - used, length);
        std::memcpy(buffer + used, in, take);
        in += take;
        length -= take;
        // The block is still short, so it waits for the next call.
        if (used + take < 64)
            return;
        Transform(buffer);
    }
    // Whole blocks are hashed straight from the input, without copying.
    for (; length >= 64; in += 64, length -= 64)
        Transform(in);
    if (length)
        std::memcpy(buffer, in, length);
}

CMd5Digest CMd5::Final()
{
    // The length is captured before padding grows bitCount.
    std::uint8_t length[8];
    for (int i = 0; i < 8; ++i)
        length[i] = static_cast<std::uint8_t>(bitCount >> (8 * i));
    static const std::uint8_t padding[64] = {0x80};
    std::size_t used = static_cast<std::size_t>((bitCount >> 3) & 63);
    // The padding is 0x80 then zeros, bringing the byte count to 56 mod 64. For example, used 10
    // takes 46 bytes, and used 60 takes 60 bytes, ending in the next block. It is never more than
    // 64 bytes.
    Update(padding, used < 56 ? 56 - used : 120 - used);
    // The eight length bytes fill the last block exactly, which sends it to Transform.
    Update(length, 8);
    CMd5Digest digest;
    for (int i = 0; i < 16; ++i)
        digest[i] = static_cast<std::uint8_t>(state[i / 4] >> (8 * (i % 4)));
    return digest;
}

CMd5Digest Md5(std::string_view data)
{
    CMd5 md5;
    md5.Update(data.data(), data.size());
    return md5.Final();
}

void HmacMd5(const void* text, std::size_t textLength, const void* key, std::size_t keyLength,
             std::uint8_t digest[16])
{
    std::uint8_t block[64] = {};
    // Keys over 64 bytes are first hashed to 16 bytes, and every key is zero-filled to 64 bytes.
    if (keyLength > 64) {
        CMd5Digest hashed = Md5(std::string_view(static_cast<const char*>(key), keyLength));
        std::memcpy(block, hashed.data(), hashed.size());
    } else if (keyLength) {
        std::memcpy(block, key, keyLength);
    }
    std::uint8_t innerPad[64], outerPad[64];
    for (int i = 0; i < 64; ++i) {
        innerPad[i] = block[i] ^ 0x36;
        outerPad[i] = block[i] ^ 0x5c;
    }
    CMd5 inner;
    // The inner hash covers the inner key block and the text. The outer hash covers the outer key
    // block and the inner digest.
    inner.Update(innerPad, 64);
    inner.Update(text, textLength);
    CMd5Digest innerDigest = inner.Final();
    CMd5 outer;
    outer.Update(outerPad, 64);
    outer.Update(innerDigest.data(), innerDigest.size());
    CMd5Digest result = outer.Final();
    // The caller's buffer must hold 16 bytes.
    std::memcpy(digest, result.data(), result.size());
}
