/*
 * Maps an errno value to one of the program's message identifiers, then fills the loaded message
 * with a path. Related errors share one message, and any value not listed falls back to the
 * generic message.
 */
#include "platform/file_error.h"

#include <cerrno>

#include "platform/text.h"

namespace {

int FileErrorTextId(int errorNumber)
{
    switch (errorNumber) {
    case ENOENT: return kTextFileNotFound;
    case ENOTDIR:
    case ENAMETOOLONG:
    case ELOOP: return kTextFileBadPath;
    case EMFILE:
    case ENFILE: return kTextFileTooManyOpen;
    case EACCES:
    case EPERM:
    case EISDIR:
    case EROFS: return kTextFileAccessDenied;
    case EBADF: return kTextFileInvalidHandle;
    case ESPIPE: return kTextFileBadSeek;
    case EIO: return kTextFileHardIo;
    case ETXTBSY:
    case EBUSY: return kTextFileSharingViolation;
    case ENOLCK: return kTextFileLockViolation;
    case ENOSPC:
    case EDQUOT:
    case EFBIG: return kTextFileDiskFull;
    default: return kTextFileGeneric;
    }
}

} // namespace

std::string FileErrorText(int errorNumber, const std::string& path)
{
    // The template comes from LoadText. When it holds no "%1", the path does not appear in the
    // result.
    std::string text = LoadText(FileErrorTextId(errorNumber));
    // Scan past each insertion: a path may itself hold "%1".
    for (auto at = text.find("%1"); at != std::string::npos; at = text.find("%1", at + path.size()))
        text.replace(at, 2, path);
    return text;
}
