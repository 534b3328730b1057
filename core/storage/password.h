// storage/password.h: the stored form of the password in the list file. The marker only tells a
// scrambled password from a plain one; it is no key, and anyone can unscramble the text.
//
// Stored form: the marker, then the base64 form of the XX form of the password. The base64 stage
// is written as one line with no inner CR LF, so a password of any length stays on the one line
// the list file gives it; for passwords up to 42 bytes this is the very text the line coders give
// anyway. Both forms read back.
#pragma once

#include <string>

inline constexpr const char* kPasswordMarker = "XV5849042XAVZQ2at$%*$@";

std::string ScramblePassword(const std::string& text);

// 1 and `text` replaced by the password when it begins with the marker; 0 and `text` untouched
// otherwise (a plain-text password).
int UnscramblePassword(std::string& text);
