// mime/quoted_printable.h: the one quoted-printable routine, for header words and message text.
// It changes a text only when it holds a byte above 126; pure 7-bit text, "=" signs and long
// lines included, comes back untouched. Columns count bytes.
#pragma once

#include <string>

// 1 when a byte other than "=" had to be escaped; the text is then replaced by its encoded form.
int EncodeQuotedPrintable(std::string& text, int limit);

// Wraps the encoded value in "=?ISO-8859-1?Q?" ... "?=" when EncodeQuotedPrintable(value, 72) says 1.
int EncodeHeaderWord(std::string& value);
