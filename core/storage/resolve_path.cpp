#include "storage/resolve_path.h"

#include <cstdlib>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace {

bool CurrentFolder(std::string& folder)
{
    std::unique_ptr<char, decltype(&std::free)> cwd(::getcwd(nullptr, 0), &std::free);
    if (!cwd)
        return false;
    folder = cwd.get();
    return true;
}

// The folder as getcwd() would name it after a chdir() into it; false when one could not chdir.
bool RealFolder(const std::string& folder, std::string& real)
{
    std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(folder.c_str(), nullptr), &std::free);
    struct stat st{};
    if (!resolved || ::stat(resolved.get(), &st) != 0 || !S_ISDIR(st.st_mode))
        return false;
    real = resolved.get();
    return true;
}

} // namespace

std::string ResolvePath(const std::string& name)
{
    if (name.size() <= 1 || name.front() == '/')
        return name;
    std::string joined;
    if (!CurrentFolder(joined))
        return name;   // no current directory to name: the relative name is the best we have
    if (joined.back() != '/')
        joined += '/';
    joined += name;

    const auto slash = joined.rfind('/');
    const std::string file = joined.substr(slash + 1);
    std::string folder;
    if (name.find('\0') != std::string::npos || !RealFolder(joined.substr(0, slash + 1), folder))
        return file;
    if (folder.back() != '/')
        folder += '/';
    return folder + file;
}
