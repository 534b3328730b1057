// app/command_line.h: taking tokens off a raw command-line text. The executable gets its three
// tokens from the argument vector; this is for a command line given as one text.
#pragma once

#include <string>

// Takes one token off the front of `line` (changed in place) into `token`. A token is quoted
// ("..."; \" stands for a quote and does not end it) or runs to the next blank; a tab does not
// end it. When nothing is left, `line` is emptied and `token` keeps its value.
void NextToken(int start, std::string& line, std::string& token);
