// codec/quoted_printable.h: the two quoted-printable encoders. They are not one: each writes the
// bytes its callers are specified to send. EncodeQuotedPrintable is the plain body's and header
// words' rule, which leaves 7-bit text alone; EncodeQuotedPrintablePart encodes a formatted
// body's parts whatever they hold, as RFC 2045 6.7 asks. Both escape a byte as "=" and two upper
// case hex digits and never split an escape by a soft break.
//
// EncodeQuotedPrintable changes a text only when it holds a byte above 126; pure 7-bit text, "="
// signs and long lines included, comes back untouched. Columns count bytes.
//
// Column rule (limit L, callers pass 72): the text's first byte is column 0, the byte after a
// line feed column 1. A byte other than an escape that would stand past column L gets a soft
// break "=\r\n" in front of it, so the first line breaks after L+1 bytes and later lines after L.
// An escape "=XX" that would start past column L-2 moves to a new line as a whole; after such a
// break the escape counts as columns 0 to 2. CR is an ordinary byte: CRLF line ends stay hard
// breaks, and blanks before them stay unescaped.
#pragma once

#include <string>
#include <string_view>

// 1 when a byte other than "=" had to be escaped; the text is then replaced by its encoded form
// (bytes 127-255 and "=" as "=%02X", soft breaks as above). 0 leaves the text untouched.
// Linear in the text's length.
int EncodeQuotedPrintable(std::string& text, int limit);

// Quoted-printable for a part whatever it holds (RFC 2045 6.7): line ends become CRLF, '=',
// controls and bytes above 126 are escaped, as is a blank before a line end, and no line is
// longer than 76 characters.
std::string EncodeQuotedPrintablePart(std::string_view text);
