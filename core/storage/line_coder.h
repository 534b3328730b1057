// storage/line_coder.h: the line-oriented base64 and XX coders beneath password scrambling.
//
// EncodeLines cuts the source into lines of 57 (base64) or 45 (XX) bytes; an XX line opens with
// the alphabet character of its byte count. Every 3 bytes become 4 characters (EncodeTriplet);
// on the last line a final group of 1 or 2 bytes ends in "==" or "=" for both types. Each line
// ends in CR LF; an empty source gives an empty text.
//
// DecodeLines reads lines ended by CR, LF or CR LF up to an empty line or the end. Characters
// outside the alphabet ('=' among them) count as absent; a group short of its third or fourth
// character yields what it holds and ends decoding. An XX line's length character caps what the
// line gives; a base64 line gives whole groups only. Any input is safe: junk decodes to some
// bytes or none, never reads past the source and never loops.
#pragma once

#include <string>
#include <string_view>

inline constexpr int kLineCodeBase64 = 2;
inline constexpr int kLineCodeXx = 4;

// An unknown type gives an empty text.
std::string EncodeLines(std::string_view source, int type);
std::string DecodeLines(std::string_view source, int type);
