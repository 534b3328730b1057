/*
 * Two delivery destinations that send nothing. CPreviewFolder writes each copy to a folder as a
 * numbered .eml file holding the header, the text part, the streamed attachment parts and the
 * closing. Beside it goes a .rcpt file with the sender and the copy's recipients, one per line.
 * Prepare creates that folder, or accepts an existing one only when it is empty. CPreviewCollector
 * keeps each copy's recipients, row and attachments in memory. Both follow the run's order:
 * StartCopy, then AddRecipient for each address, then EndCopy or DiscardCopy.
 */
#include "transport/preview_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "mime/copy_composer.h"
#include "platform/file_error.h"
#include "platform/text.h"
#include "recipients/recipients.h"

namespace {

// Repeats write until every byte is out, and retries when a signal interrupts it; an error or a
// zero-byte write gives false.
bool WriteAllTo(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        ssize_t n = write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Writes `content` to `path`, a file that must not exist yet. 0, or the errno of the failure.
int WriteNewFile(const std::string& path, std::string_view content)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0)
        return errno;
    const bool written = WriteAllTo(fd, content);
    // errno is taken before close, which may change it; a close failure counts only when all the
    // writes succeeded.
    const int error = written ? 0 : errno;
    return close(fd) != 0 && written ? errno : error;
}

}  // namespace

CPreviewFolder::CPreviewFolder(std::string folder) : folder(std::move(folder)) {}

std::string CPreviewFolder::Prepare(const std::string& folder)
{
    if (mkdir(folder.c_str(), 0777) == 0)
        return {};
    // EEXIST also covers a path held by a plain file; opendir then fails, and its errno is the one
    // reported.
    if (errno != EEXIST)
        return FileErrorText(errno, folder);
    DIR* listing = opendir(folder.c_str());
    if (!listing)
        return FileErrorText(errno, folder);
    bool empty = true;
    while (dirent* entry = readdir(listing)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") {
            empty = false;
            break;
        }
    }
    closedir(listing);
    if (empty)
        return {};
    std::string text = LoadText(kTextPreviewFolderNotEmpty);
    ReplaceAll(text, "%1", folder);
    return text;
}

std::string CPreviewFolder::CopyPath(const char* extension) const
{
    char name[32];
    // The number is four digits, zero padded: with copies at 7 the path ends in /0007.eml. EndCopy
    // raises copies before it names either file, so a copy's .eml and .rcpt share a number.
    std::snprintf(name, sizeof name, "/%04d.%s", copies, extension);
    return folder + name;
}

bool CPreviewFolder::StartCopy(CDeliveryRun& run)
{
    // The sender is parsed from the From entry once and kept for every later copy.
    if (sender.empty()) {
        std::string entry = run.Message().from;
        ParseAddress(entry, sender);
    }
    envelope.clear();
    return true;
}

bool CPreviewFolder::AddRecipient(CDeliveryRun& run, const std::string& address)
{
    run.CountCommand(address.size() + 12);   // as "RCPT TO: <...>" would
    envelope.push_back(address);
    return true;
}

bool CPreviewFolder::DiscardCopy(CDeliveryRun&) { return true; }

CDestination::End CPreviewFolder::EndCopy(CDeliveryRun& run, const CCopy& copy)
{
    // Raised first, so a failed copy still uses up its number.
    ++copies;
    CMailMessage& message = run.Message();
    const CComposedHead head = ComposeHead(message, copy.row, copy.text);
    run.Log(message.subject + "\r\n");

    const std::string emlPath = CopyPath("eml");
    int fd = open(emlPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
        run.ErrorText() = FileErrorText(errno, emlPath);
        return End::Failed;
    }
    bool writing = WriteAllTo(fd, head.header) && WriteAllTo(fd, head.textPart);
    int error = writing ? 0 : errno;
    bool abandon = false;
    if (writing && !message.attachments.empty()) {
        abandon = run.StreamParts(copy, writing, [&](std::string_view chunk) {
            if (WriteAllTo(fd, chunk))
                return true;
            error = errno;
            return false;
        });
    }
    if (writing && !abandon && !(WriteAllTo(fd, CopyClosing(message)) && WriteAllTo(fd, "\r\n"))) {
        writing = false;
        error = errno;
    }
    if (close(fd) != 0 && writing) {
        writing = false;
        error = errno;
    }
    // The partial file is removed; an abandoned copy sets no error text here.
    if (abandon || !writing) {
        unlink(emlPath.c_str());
        if (!writing && !abandon)
            run.ErrorText() = FileErrorText(error, emlPath);
        return abandon ? End::Abandoned : End::Failed;
    }

    std::string rcpt = sender + "\n";
    for (const std::string& address : envelope)
        rcpt += address + "\n";
    const std::string rcptPath = CopyPath("rcpt");
    if (int failure = WriteNewFile(rcptPath, rcpt); failure != 0) {
        run.ErrorText() = FileErrorText(failure, rcptPath);
        return End::Failed;
    }
    return End::Delivered;
}

bool CPreviewCollector::StartCopy(CDeliveryRun&)
{
    // AddRecipient and EndCopy fill copies.back(), so StartCopy must come first.
    copies.emplace_back();
    return true;
}

bool CPreviewCollector::AddRecipient(CDeliveryRun&, const std::string& address)
{
    copies.back().recipients.push_back(address);
    return true;
}

bool CPreviewCollector::DiscardCopy(CDeliveryRun&) { return true; }

CDestination::End CPreviewCollector::EndCopy(CDeliveryRun&, const CCopy& copy)
{
    copies.back().row = copy.row;
    copies.back().attachments = copy.attachments;
    return End::Delivered;
}
