// transport/base64_coder.h: the base64 coder of the authentication exchanges (RFC 4648 alphabet).
//
// Encoding writes one unbroken line. Decoding skips the byte values 7 to 13 and the blank, maps a
// character with its top bit set like the same character without it, lets characters outside
// the alphabet fall into the output as their table value (254) gives them, and counts a group
// that ends in padding as 3 bytes, the padding giving zero bytes. Both buffers stay zero-filled
// beyond the data, so the results read as zero-terminated strings.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

class CBase64Coder {
public:
    CBase64Coder() = default;
    CBase64Coder(const CBase64Coder&) = delete;
    CBase64Coder& operator=(const CBase64Coder&) = delete;
    virtual ~CBase64Coder() = default;

    virtual void EncodeText(const char* text);      // nothing for a null text
    virtual void Encode(const unsigned char* bytes, std::uint32_t length);
    virtual void DecodeText(const char* text);      // nothing for a null text
    virtual void Decode(const char* text, std::uint32_t length);
    virtual const unsigned char* GetDecoded() const { return decoded.get(); }
    virtual const char* GetEncoded() const { return encoded.get(); }
    virtual std::uint32_t GetDecodedLength() const { return decodedLength; }
    virtual std::uint32_t GetEncodedLength() const { return encodedLength; }

    void EncodeText(const std::string& text)
    {
        Encode(reinterpret_cast<const unsigned char*>(text.data()), static_cast<std::uint32_t>(text.size()));
    }
    void DecodeText(const std::string& text) { Decode(text.data(), static_cast<std::uint32_t>(text.size())); }
    // The encoded text; the decoded bytes up to the first zero byte.
    std::string EncodedText() const { return encoded ? std::string(encoded.get(), encodedLength) : std::string(); }
    std::string DecodedText() const { return decoded ? std::string(reinterpret_cast<const char*>(decoded.get())) : std::string(); }

protected:
    virtual void ReserveEncoded(std::uint32_t n);
    virtual void ReserveDecoded(std::uint32_t n);
    virtual void SetEncodedInput(const char* text, std::uint32_t length);
    virtual void SetDecodedInput(const unsigned char* bytes, std::uint32_t length);
    // A group is four data bytes and a count: input bytes (encoding) or characters (decoding).
    virtual void EncodeGroup(const unsigned char group[5], char* out);
    virtual void DecodeGroup(const unsigned char group[5], unsigned char* out);
    virtual void SplitGroup(unsigned char out[4], const unsigned char in[3]);
    virtual void JoinGroup(unsigned char out[3], const unsigned char in[4]);
    virtual bool IsSkippedChar(unsigned char c) const { return (c >= 7 && c <= 13) || c == 32; }

private:
    std::unique_ptr<unsigned char[]> decoded;
    std::unique_ptr<char[]> encoded;
    std::uint32_t decodedCapacity = 0;
    std::uint32_t encodedCapacity = 0;
    std::uint32_t decodedLength = 0;
    std::uint32_t encodedLength = 0;
};
