// platform/bytes.h: small helpers over 8-bit text. Letter case folds ASCII letters only, and
// "white space" is the C locale's: blank, tab, CR, LF, vertical tab, form feed.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

inline bool IsWhiteSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f';
}

inline char ToLowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

std::string ToLowerAscii(std::string_view text);
bool EqualsNoCase(std::string_view a, std::string_view b);
// A hash of `text` with ASCII case folded, for tables of addresses: FNV-1a, its high bits spread
// into the low ones that a table's mask keeps.
std::uint64_t FoldedHash(std::string_view text);
bool StartsWithNoCase(std::string_view text, std::string_view prefix);

// `text` without the white space at its ends.
std::string_view Trimmed(std::string_view text);
void TrimLeft(std::string& text);
void TrimRight(std::string& text);
void Trim(std::string& text);

// Drops one trailing LF, then one trailing CR: how every reader ends a line.
void DropLineEnd(std::string& line);

// RFC 3986 2.1: every byte outside the unreserved set (letters, digits, "-._~") as "%XX" in
// upper case. `spaceAsPlus`: a blank as "+", as application/x-www-form-urlencoded writes it.
std::string PercentEncode(std::string_view text, bool spaceAsPlus = false);
// Every "%XX" back into its byte (one that is no escape stays as written); with `plusAsSpace` a
// "+" is a blank, as in a form.
std::string PercentDecode(std::string_view text, bool plusAsSpace = false);
