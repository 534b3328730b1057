/*
 * File-system helpers over POSIX calls: status checks, a move-only owner for a descriptor,
 * whole-file and line-by-line reading, folder creation and listing, and paths under the XDG base
 * folders. Both readers go through OpenRegular, which refuses anything but a regular file before a
 * read could block. The reading, writing and folder functions report failure as an errno value,
 * with 0 meaning success, rather than by exceptions.
 */
#include "platform/files.h"

#include <dirent.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vector>

CFileStatus GetFileStatus(const std::string& path)
{
    CFileStatus status;
    struct stat st{};
    // An empty path or any stat failure counts as not existing. stat follows symbolic links, so a
    // link to a folder counts as a folder and a dangling link as absent.
    if (path.empty() || ::stat(path.c_str(), &st) != 0)
        return status;
    status.exists = true;
    status.isFolder = S_ISDIR(st.st_mode);
    return status;
}

std::string FileNamePart(const std::string& path)
{
    auto slash = path.rfind('/');
    // With no slash the whole path comes back; a trailing slash gives an empty name.
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

CFileDescriptor& CFileDescriptor::operator=(CFileDescriptor&& other) noexcept
{
    // Moving onto itself does nothing. Otherwise the descriptor held here is closed first, and
    // that close's error is dropped.
    if (this != &other) {
        Close();
        fd = other.Release();
    }
    return *this;
}

int CFileDescriptor::Release()
{
    const int released = fd;
    fd = -1;
    return released;
}

int CFileDescriptor::Close()
{
    if (fd < 0)
        return 0;
    // Not retried on EINTR: Linux has released the descriptor already, and a second close could
    // close one that another part of the program has just been given.
    const int result = ::close(Release());
    // The descriptor is released before close, so this object never holds it again, whatever close
    // returns.
    return result == 0 ? 0 : errno;
}

int WriteAll(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        // write may take fewer bytes than asked, so the loop moves past what went out. EINTR
        // retries the same bytes.
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        if (n == 0)
            return EIO;   // would loop forever otherwise
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return 0;
}

namespace {

// Opens `path` for reading when it is a regular file: 0, or why not (EISDIR for a folder, EINVAL
// for a pipe, socket or device, which could block or never end).
int OpenRegular(const std::string& path, CFileDescriptor& file, struct stat& st)
{
    if (path.empty() || path.find('\0') != std::string::npos)
        return EINVAL;
    // Non-blocking, so opening a FIFO with no writer returns at once and is refused below.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return errno;
    // The descriptor is owned from here on, so a failed fstat or a refused type below still closes
    // it when the caller's object goes.
    file = CFileDescriptor(fd);
    if (::fstat(file.Get(), &st) != 0)
        return errno;
    if (!S_ISREG(st.st_mode))
        return S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    return 0;
}

} // namespace

CFileContent ReadWholeFile(const std::string& path)
{
    CFileContent result;
    CFileDescriptor file;
    struct stat st{};
    if ((result.error = OpenRegular(path, file, st)) != 0)
        return result;
    std::string data;
    // st_size serves only as a hint for the reservation. Reading goes on until read returns 0, so
    // a file that grows meanwhile is still read to its end.
    data.reserve(static_cast<std::size_t>(st.st_size));
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(file.Get(), buffer, sizeof buffer);
        if (n == 0)
            break;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            // After a read error the bytes read so far are dropped and the content stays empty.
            result.error = errno;
            return result;
        }
        data.append(buffer, static_cast<std::size_t>(n));
    }
    result.content = std::move(data);
    return result;
}

std::string XdgUserPath(const char* variable, const char* fallback, const std::string& name)
{
    const char* base = std::getenv(variable);
    // A relative value is ignored, as the XDG rules require absolute paths. HOME and the fallback
    // are used instead: HOME=/home/u, fallback ".config" and name "app" give
    // "/home/u/.config/app". Without HOME the result is empty.
    if (base && *base == '/')
        return std::string(base) + "/" + name;
    const char* home = std::getenv("HOME");
    return home && *home ? std::string(home) + "/" + fallback + "/" + name : std::string();
}

int MakeFolders(const std::string& folder)
{
    // The search starts at 1 so that a leading slash does not make an empty first part. Each
    // prefix up to a slash is made in turn: "/a/b" tries "/a", then "/a/b". A part that already
    // exists is accepted.
    for (std::size_t slash = folder.find('/', 1);; slash = folder.find('/', slash + 1)) {
        const std::string part = folder.substr(0, slash);
        if (!part.empty() && ::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST)
            return errno;
        if (slash == std::string::npos)
            break;
    }
    // EEXIST is accepted above even when the name is a file, so this check turns that case into
    // ENOTDIR.
    return GetFileStatus(folder).isFolder ? 0 : ENOTDIR;
}

int MakeParentFolders(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    // A bare name, or a file in the root, needs no folder made.
    return slash == std::string::npos || slash == 0 ? 0 : MakeFolders(path.substr(0, slash));
}

std::string ExecutableFolder()
{
    char path[PATH_MAX];
    // readlink writes no terminating null; n gives the length used below.
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0)
        return {};
    const std::string executable(path, static_cast<std::size_t>(n));
    const auto slash = executable.rfind('/');
    if (slash == std::string::npos)
        return {};
    // An executable in the root gives "/" rather than an empty text.
    return slash == 0 ? "/" : executable.substr(0, slash);
}

int ReadLines(const std::string& path, std::size_t longest, const std::function<bool(std::string_view)>& each)
{
    CFileDescriptor file;
    struct stat st{};
    if (const int error = OpenRegular(path, file, st); error != 0)
        return error;
    std::vector<char> buffer(64 * 1024);
    std::string carried;    // the start of a line the buffer cut
    bool skipping = false;  // the line under way is longer than `longest`
    for (;;) {
        const ssize_t n = ::read(file.Get(), buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR)
            continue;
        // A read error returns errno; end of file returns 0.
        if (n <= 0)
            return n < 0 ? errno : 0;
        std::string_view rest(buffer.data(), static_cast<std::size_t>(n));
        while (!rest.empty()) {
            const std::size_t newline = rest.find('\n');
            const std::string_view piece = rest.substr(0, newline);
            rest.remove_prefix(newline == std::string_view::npos ? rest.size() : newline + 1);
            // Once a line grows past `longest` bytes it is skipped to its end and never handed to
            // `each`; the flag clears at the newline. Example: with longest 4, the lines
            // "abcdef\nxy\n" pass only "xy".
            skipping = skipping || carried.size() + piece.size() > longest;
            // A piece is copied only when the buffer cut the line or a start was carried over. A
            // line that lies whole inside one buffer is passed straight from it.
            if (skipping)
                carried.clear();
            else if (newline == std::string_view::npos || !carried.empty())
                carried.append(piece);
            // No newline in the rest means the buffer ended mid-line, so the piece waits in
            // `carried` for the next read.
            if (newline == std::string_view::npos)
                break;
            const bool more = skipping || each(carried.empty() ? piece : std::string_view(carried));
            carried.clear();
            skipping = false;
            // When `each` returns false, reading stops early, still with 0.
            if (!more)
                return 0;
        }
    }
}

int FolderNames(const std::string& folder, std::string_view suffix, std::vector<std::string>& names)
{
    names.clear();
    DIR* dir = ::opendir(folder.c_str());
    if (!dir)
        return errno;
    for (;;) {
        // errno is zeroed before each readdir because a null entry means either the end of the
        // list or a failure, and only errno tells them apart.
        errno = 0;
        const dirent* entry = ::readdir(dir);
        if (!entry)
            break;
        const std::string_view name = entry->d_name;
        // The name must be longer than the suffix, so an entry named exactly the suffix is left
        // out. An empty suffix matches every entry, "." and ".." included.
        if (name.size() > suffix.size() && name.substr(name.size() - suffix.size()) == suffix)
            names.emplace_back(name);
    }
    // errno is read before closedir, which may change it.
    const int listed = errno;
    ::closedir(dir);
    return listed;
}
