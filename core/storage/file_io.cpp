#include "storage/file_io.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

bool NamesAFile(const std::string& path)
{
    return !path.empty() && path.find('\0') == std::string::npos;
}

bool WriteAll(int fd, std::string_view data)
{
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

mode_t CurrentUmask()
{
    // umask() can only be read by setting it; the program is single-threaded, so the moment it
    // is 0 is not observed by anyone.
    mode_t mask = ::umask(0);
    ::umask(mask);
    return mask;
}

std::string FollowLink(const std::string& path)
{
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
        return path;
    char* real = ::realpath(path.c_str(), nullptr);
    if (!real)
        return path;   // a dangling link is replaced like a missing file
    std::string target = real;
    std::free(real);
    return target;
}

void SyncFolder(const std::string& folder)
{
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    ::fsync(fd);   // best effort: the data itself is already on disk
    ::close(fd);
}

} // namespace

int ReadWholeFile(const std::string& path, std::string& content)
{
    if (!NamesAFile(path))
        return 0;
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return 0;
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return 0;
    }
    std::string data;
    data.reserve(static_cast<std::size_t>(st.st_size));
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n == 0)
            break;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            ::close(fd);
            return 0;
        }
        data.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
    content = std::move(data);
    return 1;
}

int ReplaceFile(const std::string& path, const std::vector<std::string_view>& pieces, CFileAccess access)
{
    if (!NamesAFile(path))
        return 0;
    const std::string target = FollowLink(path);

    struct stat old{};
    const bool exists = ::stat(target.c_str(), &old) == 0;
    if (exists && !S_ISREG(old.st_mode))
        return 0;   // never put a file in place of a folder, pipe or device
    if (exists && ::access(target.c_str(), W_OK) != 0)
        return 0;   // a file the user may not write stays as it is, as with an in-place write

    const auto slash = target.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : target.substr(0, slash);
    const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
    if (base.empty())
        return 0;
    std::string temporary = (slash == std::string::npos ? std::string() : target.substr(0, slash + 1)) + "." +
                            base + ".XXXXXX";
    int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0)
        return 0;

    bool ok = true;
    if (exists)
        (void)::fchown(fd, old.st_uid, old.st_gid);   // fails unless privileged or already ours; harmless
    mode_t mode = 0600;
    if (access == CFileAccess::KeepExisting)
        mode = exists ? (old.st_mode & 0777) : (0666 & ~CurrentUmask());
    ok = ::fchmod(fd, mode) == 0;
    for (std::string_view piece : pieces)
        ok = ok && WriteAll(fd, piece);
    ok = ok && ::fsync(fd) == 0;
    ok = (::close(fd) == 0) && ok;
    ok = ok && ::rename(temporary.c_str(), target.c_str()) == 0;
    if (!ok) {
        ::unlink(temporary.c_str());
        return 0;
    }
    SyncFolder(folder);
    return 1;
}
