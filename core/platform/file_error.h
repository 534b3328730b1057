// platform/file_error.h: the user-facing text for a failed file operation, chosen by its cause
// (an errno value), with the path in place of "%1".
#pragma once

#include <string>

std::string FileErrorText(int errorNumber, const std::string& path);
