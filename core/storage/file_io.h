// storage/file_io.h: replacing a file all or nothing. (Whole files are read with ReadWholeFile in
// platform/files.h.)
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

// The file's new content is the concatenation of `pieces`. Returns 1 on success, 0 on failure;
// `errorNumber` (when given) receives 0 or why it failed, an errno value: EINVAL for a path that
// names no file or names something other than a regular file (a folder, pipe or device), which
// is never replaced.
int ReplaceFile(const std::string& path, const std::vector<std::string_view>& pieces, CFileAccess access,
                int* errorNumber = nullptr);
