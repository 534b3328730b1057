// platform/files.h: files and descriptors over POSIX. Every helper that can fail says why with an
// errno value in its result, so no caller has to read errno after it.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

struct CFileStatus {
    bool exists = false;
    bool isFolder = false;
};

// What stat() says of `path`; a path whose status cannot be read does not exist.
CFileStatus GetFileStatus(const std::string& path);

// The text after the last '/' (all of it when there is none).
std::string FileNamePart(const std::string& path);

// Owns an open file descriptor and closes it when it goes; moves hand the descriptor on.
class CFileDescriptor {
public:
    CFileDescriptor() = default;
    explicit CFileDescriptor(int fd) : fd(fd) {}
    CFileDescriptor(CFileDescriptor&& other) noexcept : fd(other.Release()) {}
    CFileDescriptor& operator=(CFileDescriptor&& other) noexcept;
    CFileDescriptor(const CFileDescriptor&) = delete;
    CFileDescriptor& operator=(const CFileDescriptor&) = delete;
    ~CFileDescriptor() { Close(); }

    int Get() const { return fd; }
    bool IsOpen() const { return fd >= 0; }
    // Hands the descriptor over without closing it.
    int Release();
    // 0, or the errno value of a failed close (a network file system may report a lost write only
    // there). The descriptor is gone either way.
    int Close();

private:
    int fd = -1;
};

// Writes every byte of `bytes`, going on after partial writes and interruptions by a signal.
// 0 when all were written, else the errno value of the failure (EIO for a write that took nothing).
int WriteAll(int fd, std::string_view bytes);

struct CFileContent {
    int error = 0;          // 0 when the file was read, else why not (an errno value)
    std::string content;    // empty unless read
};

// The whole of a regular file. A folder is refused with EISDIR and any other kind of file (a pipe,
// socket or device) with EINVAL, so a path naming a FIFO or /dev/zero can neither block nor run
// forever. An empty path, or one holding a NUL byte, names no file: EINVAL.
CFileContent ReadWholeFile(const std::string& path);

// A file of the user's under the XDG base folder that `variable` names ("XDG_STATE_HOME"), or
// under $HOME/`fallback` (".local/state") when the variable is unset or not absolute: `name`
// below it. Empty when neither says where.
std::string XdgUserPath(const char* variable, const char* fallback, const std::string& name);

// Creates `folder` and the folders above it that are missing, readable by their owner only (they
// hold the user's lists, keys, journals and state, XDG base directories 0700). 0, ENOTDIR when
// `folder` stands as something else, or the errno value of the first that could not be made.
int MakeFolders(const std::string& folder);
// The same for the folders above the file `path`.
int MakeParentFolders(const std::string& path);

// Hands `each` the lines of the regular file `path`, each without its '\n', read through one
// buffer however long the file: a line longer than `longest` is passed over and never held, and
// what follows the last '\n' (a line still being written) is no line. `each` returns false to
// stop. 0, or an errno value as ReadWholeFile gives it.
int ReadLines(const std::string& path, std::size_t longest, const std::function<bool(std::string_view)>& each);

// The names in `folder` that end in `suffix` and are longer than it, in the order the folder lists
// them. 0, or the errno value of a folder that cannot be listed (ENOENT for one that does not exist).
int FolderNames(const std::string& folder, std::string_view suffix, std::vector<std::string>& names);

// The folder holding the running executable, with no trailing '/' (the root is "/"); empty when
// the system does not say.
std::string ExecutableFolder();
