// codec/base64.h: base64 (RFC 4648 alphabet), the one encoder every caller uses: in one unbroken
// line for the authentication exchanges and DKIM values, in MIME lines for parts held in memory,
// without padding for IMAP's mailbox names. Attachments stream their lines themselves over the
// same triplet step (codec/triplet.h).
#pragma once

#include <string>
#include <string_view>

// Padded with "=", no line breaks.
std::string Base64Encode(std::string_view bytes);
// The same cut into lines of 76 characters (57 bytes), each ending in CR LF, as a MIME part
// carries it (RFC 2045 6.8); no bytes give an empty text.
std::string Base64EncodeLines(std::string_view bytes);
// The same without its "=" padding.
std::string Base64EncodeUnpadded(std::string_view bytes);

// Decodes any text without failing: white space (codes 7 to 13 and space) is skipped, the top
// bit of each character ignored, and "=" read as zero bits. Every whole group of four characters
// gives three bytes (so padding gives zero bytes), a short final group as many bytes as it has
// characters; junk decodes to some bytes rather than an error.
std::string Base64Decode(std::string_view text);
