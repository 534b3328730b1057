// storage/file_io.h: reading a whole file, and replacing a file all or nothing.
//
// ReadWholeFile takes regular files only: a folder, pipe or device is refused instead of read, so
// a path naming a FIFO or /dev/zero can neither block nor run forever. A path holding a NUL byte
// names no file.
//
// ReplaceFile writes the new content to a temporary file beside the target, flushes it to disk
// and renames it over the target only once every byte was written and the file closed cleanly.
// On any failure the temporary file is removed and the old file stays exactly as it was. A
// symbolic link is followed, so the file it names gets the content and the link survives.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// Permission bits of the replacement file.
enum class CFileAccess {
    KeepExisting,   // those of the file replaced; a new file gets 0666 less the umask
    OwnerOnly,      // 0600 whatever the old file had
};

int ReadWholeFile(const std::string& path, std::string& content);

// The file's new content is the concatenation of `pieces`.
int ReplaceFile(const std::string& path, const std::vector<std::string_view>& pieces, CFileAccess access);
