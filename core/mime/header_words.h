// mime/header_words.h: 8-bit text in header fields (RFC 2047 encoded words, RFC 2231 parameter
// values). A value's charset follows platform/charset.h: UTF-8 text is labelled UTF-8, every
// other 8-bit text ISO-8859-1. Values of 7-bit ASCII come back unchanged.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// The column limit of a subject's or organization's encoded text, as for the message text.
inline constexpr int kWordColumnLimit = 72;
// A name (a display name, a file name) goes into one word, even past kEncodedWordLimit: readers
// (Python's email package among them) join the words of a phrase with a blank, which would change
// the name. The limit only keeps a line below the 998 bytes a header line may hold.
inline constexpr int kNameWordLimit = 900;

// RFC 2047 2: an encoded word, its charset and delimiters included, is at most 75 characters.
inline constexpr std::size_t kEncodedWordLimit = 75;

// "Q" encoded words of `charset` (RFC 2047 4.2): a blank as "_", letters, digits and "!*+-/" as
// they are, every other byte as "=XX", so the words may stand in a phrase as well as in
// unstructured text. A word's encoded text ends where the quoted-printable column rule would
// break it (an escape never ends past column `limit`, another byte never stands past it; the
// opening is not counted) or, for a `limit` below kNameWordLimit, where the word would pass
// kEncodedWordLimit, but never inside a UTF-8 character; the words are joined by CR LF
// and a blank, which a reader drops between two encoded words.
std::string EncodeWords(std::string_view text, const char* charset, int limit);

// An encoded word of EncodeHeaderWord's ISO-8859-1 form with its soft breaks "=\r\n" turned
// into folds between words (a soft break in a header ends the field and pushes the rest of the
// block into the body), and words that would pass kEncodedWordLimit split, folded between them.
void FoldEncodedWord(std::string& value);

// A display name as it may stand before "<address>": an 8-bit name (its enclosing quotes
// dropped) becomes one encoded word, anything else is left alone.
std::string EncodeDisplayName(std::string_view name);

// An address field (entries separated by a "," or ";" that is neither escaped nor inside a quoted
// name): each entry's 8-bit display name before "<" becomes an encoded word; separators, blanks
// and addresses stay as they are.
std::string EncodeAddressList(const std::string& value);

// RFC 2231 extended value "CHARSET''%XX..." of an 8-bit parameter value.
std::string ExtendedParameterValue(std::string_view value);
