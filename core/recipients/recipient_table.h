// recipients/recipient_table.h: reading recipient files and delimited recipient tables, and
// substituting a table row into a text.
// A table file: "Delimiter=" (any letter case) and the separator on line 1 ("\t" stands for a
// tab), column names on line 2, one recipient per further line; empty lines are skipped. A
// "Delimiter=" line with no separator after it does not make a table. A UTF-8 byte order mark at
// the start of any recipient file is skipped; a file that opens with a UTF-16 byte order mark
// (either byte order) is read converted to UTF-8. Any other file is read as its bytes.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "message/recipient_table.h"

// Opens a recipient file for reading as bytes, past a leading UTF-8 byte order mark; a UTF-16
// file comes back converted to UTF-8, as a stream in memory. Only a
// regular file is opened (never blocks on a FIFO or device); on failure returns nullptr with the
// cause in `errorNumber` (EISDIR for a folder, EINVAL for another kind of file, else errno).
std::FILE* OpenRecipientFile(const std::string& path, int& errorNumber);

// 1 when `path` is a delimited table with at least one data row; its rows are then appended to
// `table` and its separator stored. Otherwise 0, nothing is shown, and `table` is unchanged.
int LoadTable(CRecipientTable& table, const std::string& path);

// Splits `line` (consumed) at `separator`, honouring fields quoted with '"'; returns the count.
// A separator at the very end makes no empty last field. An empty separator does not split:
// a non-empty line is one field.
int SplitFields(std::string& line, std::vector<std::string>& fields, const std::string& separator);

// Reads the next line without its LF and one trailing CR; 0 at end of file or on a read error
// (std::ferror and errno then tell which).
int ReadLine(std::FILE* file, std::string& line);

// Fills `text` from data row index+1: every column name is replaced by the row's value, or by the
// column's default when the value is empty or the row does not exist.
void SubstituteRow(const CRecipientTable& table, std::string& text, int index);

// SubstituteRow for a text that goes out as characters (a copy's body): when UTF-8 text and
// 8-bit text that is not UTF-8 (ISO-8859-1) meet in the result, the ISO-8859-1 pieces are
// converted first, so the copy is UTF-8 throughout instead of a mixture no charset label fits.
void SubstituteRowText(const CRecipientTable& table, std::string& text, int index);

// The same two from a row held apart from its table: `header` the column names, `row` the data
// row (null when there is none, so only defaults apply).
void SubstituteFields(const std::vector<std::string>& header, const std::vector<std::string>* row, std::string& text);
void SubstituteFieldsText(const std::vector<std::string>& header, const std::vector<std::string>* row,
                          std::string& text);
