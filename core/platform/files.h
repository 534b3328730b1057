// platform/files.h: file status and small whole-file helpers over POSIX.
#pragma once

#include <string>

struct CFileStatus {
    bool exists = false;
    bool isFolder = false;
};

// What stat() says of `path`; a path whose status cannot be read does not exist.
CFileStatus GetFileStatus(const std::string& path);

// The text after the last '/' (all of it when there is none).
std::string FileNamePart(const std::string& path);
