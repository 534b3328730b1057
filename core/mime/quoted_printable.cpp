/*
 * Makes a header value into encoded words: UTF-8 text through EncodeWords, other text as one
 * ISO-8859-1 quoted-printable word.
 */
#include "mime/quoted_printable.h"

#include "mime/header_words.h"
#include "platform/charset.h"

int EncodeHeaderWord(std::string& value)
{
    if (IsUtf8Text(value)) {
        value = EncodeWords(value, "UTF-8", kWordColumnLimit);
        return 1;
    }
    if (!EncodeQuotedPrintable(value, 72))
        return 0;
    value = "=?ISO-8859-1?Q?" + value + "?=";
    return 1;
}
