// platform/charset.h: which character set an 8-bit text is in, and conversions into UTF-8.
//
// Stored texts stay bytes. A text that is valid UTF-8 and holds a byte of 128 or more is UTF-8;
// every other text is ISO-8859-1 (so pure ASCII, and 8-bit text that is not valid UTF-8, keep
// the labels they always had).
#pragma once

#include <string>
#include <string_view>

// Strict RFC 3629: no overlong forms, no surrogates, nothing above U+10FFFF.
bool IsValidUtf8(std::string_view text);
bool HasEightBit(std::string_view text);
// Valid UTF-8 holding at least one byte of 128 or more.
bool IsUtf8Text(std::string_view text);
// "UTF-8" or "ISO-8859-1", as a label names the charset of `text`.
const char* CharsetOf(std::string_view text);

std::string Latin1ToUtf8(std::string_view text);
// `text` unchanged when it is valid UTF-8, else read as ISO-8859-1.
std::string ToUtf8(std::string_view text);
// UTF-16 code units in the given byte order (no byte order mark); an unpaired surrogate or a
// last odd byte becomes U+FFFD.
std::string Utf16ToUtf8(std::string_view bytes, bool bigEndian);

// Bytes of the UTF-8 sequence that `lead` opens: 2 to 4, else 1 (ASCII, or not a lead byte).
std::size_t Utf8SequenceLength(unsigned char lead);
