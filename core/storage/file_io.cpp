#include "storage/file_io.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/files.h"

namespace {

bool NamesAFile(const std::string& path)
{
    return !path.empty() && path.find('\0') == std::string::npos;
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
    CFileDescriptor handle(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (handle.IsOpen())
        ::fsync(handle.Get());   // best effort: the data itself is already on disk
}

} // namespace

int ReplaceFile(const std::string& path, const std::vector<std::string_view>& pieces, CFileAccess access,
                int* errorNumber)
{
    auto fail = [errorNumber](int error) {
        if (errorNumber)
            *errorNumber = error;
        return 0;
    };
    if (errorNumber)
        *errorNumber = 0;
    if (!NamesAFile(path))
        return fail(EINVAL);
    const std::string target = FollowLink(path);

    struct stat old{};
    const bool exists = ::stat(target.c_str(), &old) == 0;
    const int statError = exists ? 0 : errno;
    if (exists && !S_ISREG(old.st_mode))
        return fail(EINVAL);   // never put a file in place of a folder, pipe or device
    if (exists && ::access(target.c_str(), W_OK) != 0)
        return fail(errno);   // a file the user may not write stays as it is, as with an in-place write

    const auto slash = target.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : target.substr(0, slash);
    const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
    if (base.empty())
        return fail(statError);   // "name/" of something that is not there, or not a folder
    std::string temporary = (slash == std::string::npos ? std::string() : target.substr(0, slash + 1)) + "." +
                            base + ".XXXXXX";
    CFileDescriptor file(::mkostemp(temporary.data(), O_CLOEXEC));
    if (!file.IsOpen())
        return fail(errno);

    if (exists)
        (void)::fchown(file.Get(), old.st_uid, old.st_gid);   // fails unless privileged or already ours; harmless
    mode_t mode = 0600;
    if (access == CFileAccess::KeepExisting)
        mode = exists ? (old.st_mode & 0777) : (0666 & ~CurrentUmask());
    int error = ::fchmod(file.Get(), mode) == 0 ? 0 : errno;
    for (std::string_view piece : pieces)
        if (!error)
            error = WriteAll(file.Get(), piece);
    if (!error && ::fsync(file.Get()) != 0)
        error = errno;
    const int closeError = file.Close();
    if (!error)
        error = closeError;
    if (!error && ::rename(temporary.c_str(), target.c_str()) != 0)
        error = errno;
    if (error) {
        ::unlink(temporary.c_str());
        return fail(error);
    }
    SyncFolder(folder);
    return 1;
}
