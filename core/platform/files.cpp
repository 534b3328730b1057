#include "platform/files.h"

#include <sys/stat.h>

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
