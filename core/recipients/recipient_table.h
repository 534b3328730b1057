// recipients/recipient_table.h: reading delimited recipient tables and substituting their rows.
// A table file: "Delimiter=" (any letter case) and the separator on line 1 ("\t" stands for a
// tab), column names on line 2, one recipient per further line; empty lines are skipped.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "message/recipient_table.h"

// 1 when `path` is a delimited table with at least one data row; rows are appended to `table`.
int LoadTable(CRecipientTable& table, const std::string& path);

// Splits `line` (consumed) at `separator`, honouring fields quoted with '"'; returns the count.
int SplitFields(std::string& line, std::vector<std::string>& fields, const std::string& separator);

// Reads the next line without its LF and one trailing CR; 0 at end of file.
int ReadLine(std::FILE* file, std::string& line);

// Fills `text` from data row index+1: every column name is replaced by the row's value, or by the
// column's default when the value is empty.
void SubstituteRow(const CRecipientTable& table, std::string& text, int index);
