// message/recipient_table.h: rows read from a delimited recipient file. Row 0 is the header row
// (column names, "name=default" declaring a default); data row i+1 belongs to recipient i.
// Reading and substitution live in recipients/.
#pragma once

#include <string>
#include <vector>

struct CRecipientTable {
    std::vector<std::vector<std::string>> rows;
    std::string delimiter;
};
