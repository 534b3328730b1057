// mime/quoted_printable.h: the one quoted-printable routine, for header words and message text.
// It changes a text only when it holds a byte above 126; pure 7-bit text, "=" signs and long
// lines included, comes back untouched. Columns count bytes.
//
// Column rule (limit L, callers pass 72): the text's first byte is column 0, the byte after a
// line feed column 1. A byte other than an escape that would stand past column L gets a soft
// break "=\r\n" in front of it, so the first line breaks after L+1 bytes and later lines after L.
// An escape "=XX" that would start past column L-2 moves to a new line as a whole; after such a
// break the escape counts as columns 0 to 2. CR is an ordinary byte: CRLF line ends stay hard
// breaks, and blanks before them stay unescaped.
#pragma once

#include <string>

// 1 when a byte other than "=" had to be escaped; the text is then replaced by its encoded form
// (bytes 127-255 and "=" as "=%02X", soft breaks as above). 0 leaves the text untouched.
// Linear in the text's length.
int EncodeQuotedPrintable(std::string& text, int limit);

// Wraps the encoded value in "=?ISO-8859-1?Q?" ... "?=" when EncodeQuotedPrintable(value, 72)
// says 1 and returns 1; otherwise returns 0 and leaves the value alone. Blanks stay blanks and a
// long value keeps its soft breaks inside the word; the opening text is not counted in columns.
// UTF-8 text (platform/charset.h) becomes UTF-8 words instead, folded where the same column rule
// breaks, never inside a character (EncodeWords); it returns 1 too.
int EncodeHeaderWord(std::string& value);
