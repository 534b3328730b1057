// mime/quoted_printable.h: quoted-printable header words over the codec's encoder
// (codec/quoted_printable.h, included for the callers of both).
#pragma once

#include <string>

#include "codec/quoted_printable.h"

// Wraps the encoded value in "=?ISO-8859-1?Q?" ... "?=" when EncodeQuotedPrintable(value, 72)
// says 1 and returns 1; otherwise returns 0 and leaves the value alone. Blanks stay blanks and a
// long value keeps its soft breaks inside the word; the opening text is not counted in columns.
// UTF-8 text (platform/charset.h) becomes UTF-8 words instead, folded where the same column rule
// breaks, never inside a character (EncodeWords); it returns 1 too.
int EncodeHeaderWord(std::string& value);
