#include "platform/files.h"

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

CFileStatus GetFileStatus(const std::string& path)
{
    CFileStatus status;
    struct stat st{};
    if (path.empty() || ::stat(path.c_str(), &st) != 0)
        return status;
    status.exists = true;
    status.isFolder = S_ISDIR(st.st_mode);
    return status;
}

std::string FileNamePart(const std::string& path)
{
    auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

CFileDescriptor& CFileDescriptor::operator=(CFileDescriptor&& other) noexcept
{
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
    return result == 0 ? 0 : errno;
}

int WriteAll(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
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

CFileContent ReadWholeFile(const std::string& path)
{
    CFileContent result;
    if (path.empty() || path.find('\0') != std::string::npos) {
        result.error = EINVAL;
        return result;
    }
    // Non-blocking, so opening a FIFO with no writer returns at once and is refused below.
    CFileDescriptor file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (!file.IsOpen()) {
        result.error = errno;
        return result;
    }
    struct stat st{};
    if (::fstat(file.Get(), &st) != 0) {
        result.error = errno;
        return result;
    }
    if (!S_ISREG(st.st_mode)) {
        result.error = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
        return result;
    }
    std::string data;
    data.reserve(static_cast<std::size_t>(st.st_size));
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(file.Get(), buffer, sizeof buffer);
        if (n == 0)
            break;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            result.error = errno;
            return result;
        }
        data.append(buffer, static_cast<std::size_t>(n));
    }
    result.content = std::move(data);
    return result;
}

std::string ExecutableFolder()
{
    char path[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0)
        return {};
    const std::string executable(path, static_cast<std::size_t>(n));
    const auto slash = executable.rfind('/');
    if (slash == std::string::npos)
        return {};
    return slash == 0 ? "/" : executable.substr(0, slash);
}

int MakeFolders(const std::string& folder)
{
    for (std::size_t slash = folder.find('/', 1);; slash = folder.find('/', slash + 1)) {
        const std::string part = folder.substr(0, slash);
        if (!part.empty() && ::mkdir(part.c_str(), 0777) != 0 && errno != EEXIST)
            return errno;
        if (slash == std::string::npos)
            break;
    }
    return GetFileStatus(folder).isFolder ? 0 : ENOTDIR;
}
