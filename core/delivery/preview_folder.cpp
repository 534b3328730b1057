/*
 * Writes each copy a delivery run hands over into a folder instead of sending it. StartCopy clears
 * the envelope and, while the sender is still empty, takes it from the message's From through
 * ParseAddress; AddRecipient appends addresses to the envelope. EndCopy composes and signs the
 * head, then writes the head, text part, streamed attachment parts and closing into NNNN.eml, and
 * writes the sender and envelope into NNNN.rcpt. The `copies` counter numbers both files. Prepare
 * is a separate static step that makes sure the folder exists and is empty, so the exclusive opens
 * of EndCopy do not meet older files.
 */
#include "delivery/preview_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "mime/copy_composer.h"
#include "platform/file_error.h"
#include "platform/files.h"
#include "platform/text.h"
#include "recipients/recipients.h"

namespace {

// Writes `content` to `path`, a file that must not exist yet. 0, or the errno of the failure.
int WriteNewFile(const std::string& path, std::string_view content)
{
    // O_EXCL makes the open fail with EEXIST instead of overwriting a file already there.
    CFileDescriptor file(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    if (!file.IsOpen())
        return errno;
    const int error = WriteAll(file.Get(), content);
    // The close result is kept, so a failing close counts as a failure; an earlier write error
    // takes precedence over it.
    const int closeError = file.Close();
    return error ? error : closeError;
}

}  // namespace

CPreviewFolder::CPreviewFolder(std::string folder) : folder(std::move(folder)) {}

std::string CPreviewFolder::Prepare(const std::string& folder)
{
    // A folder mkdir just made is new and therefore empty.
    if (mkdir(folder.c_str(), 0777) == 0)
        return {};
    // Only "already exists" goes on to the emptiness check; any other mkdir error is reported with
    // its errno.
    if (errno != EEXIST)
        return FileErrorText(errno, folder);
    // A path that exists but cannot be listed, such as a plain file, fails here with the errno of
    // opendir.
    DIR* listing = opendir(folder.c_str());
    if (!listing)
        return FileErrorText(errno, folder);
    bool empty = true;
    // The scan stops at the first entry other than "." and "..", since one is enough to refuse the
    // folder.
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
    return FillText(kTextPreviewFolderNotEmpty, folder);
}

std::string CPreviewFolder::CopyPath(const char* extension) const
{
    char name[32];
    // `copies` is raised at the start of EndCopy, so the first copy becomes "/0001.eml"; %04d pads
    // to four digits, and larger numbers simply grow wider.
    std::snprintf(name, sizeof name, "/%04d.%s", copies, extension);
    return folder + name;
}

bool CPreviewFolder::StartCopy(CDeliveryRun& run)
{
    if (sender.empty()) {
        std::string entry = run.Message().from;
        ParseAddress(entry, sender);
    }
    // Each copy starts with an empty envelope, which AddRecipient then fills for that copy.
    envelope.clear();
    return true;
}

bool CPreviewFolder::AddRecipient(CDeliveryRun&, const std::string& address)
{
    envelope.push_back(address);
    return true;
}

bool CPreviewFolder::DiscardCopy(CDeliveryRun&) { return true; }

CDestination::End CPreviewFolder::EndCopy(CDeliveryRun& run, const CCopy& copy)
{
    // The counter moves before anything can fail, so a failed copy still uses up its number and a
    // later copy never reuses its file names.
    ++copies;
    CMailMessage& message = run.Message();
    // A personalized copy carries one recipient: its number in the run is its row's, from 1.
    CComposedHead head = ComposeHead(message, copy.row >= 0 ? &copy.recipient : nullptr, copy.text, copy.row + 1);
    // A signing failure is final and the copy is abandoned before any file is made.
    if (std::string failure; !run.SignHead(copy, head, nullptr, failure)) {
        run.Fail(CFailure::Final(failure));
        return End::Abandoned;
    }
    run.Log(message.subject + "\r\n");

    const std::string emlPath = CopyPath("eml");
    CFileDescriptor file(open(emlPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    if (!file.IsOpen()) {
        run.Fail(CFailure::Final(FileErrorText(errno, emlPath)));
        return End::Failed;
    }
    int error = WriteAll(file.Get(), head.Header());
    if (!error)
        error = WriteAll(file.Get(), head.textPart);
    bool writing = error == 0;
    bool abandon = false;
    if (writing && !message.attachments.empty()) {
        // The chunk writer records its error and returns false on failure; StreamParts' result
        // decides whether the copy is abandoned.
        abandon = run.StreamParts(copy, writing, [&](std::string_view chunk) {
            error = WriteAll(file.Get(), chunk);
            return error == 0;
        });
    }
    // The closing, which depends on whether there were attachments, and the final CR LF are only
    // written when every earlier step succeeded.
    if (writing && !abandon) {
        error = WriteAll(file.Get(), CopyClosing(!message.attachments.empty()));
        if (!error)
            error = WriteAll(file.Get(), "\r\n");
    }
    // A close error only counts when no earlier error was recorded.
    if (const int closeError = file.Close(); !error)
        error = closeError;
    // A partial .eml is removed in both cases; only a write failure is reported as a failure,
    // while an abandoned copy returns Abandoned without one.
    if (abandon || error) {
        unlink(emlPath.c_str());
        if (!abandon)
            run.Fail(CFailure::Final(FileErrorText(error, emlPath)));
        return abandon ? End::Abandoned : End::Failed;
    }

    // Example: sender a@x with envelope b@y, c@z gives "a@x\nb@y\nc@z\n".
    std::string rcpt = sender + "\n";
    for (const std::string& address : envelope)
        rcpt += address + "\n";
    const std::string rcptPath = CopyPath("rcpt");
    // A failure here is final, and it comes after the .eml has already been written.
    if (int failure = WriteNewFile(rcptPath, rcpt); failure != 0) {
        run.Fail(CFailure::Final(FileErrorText(failure, rcptPath)));
        return End::Failed;
    }
    return End::Delivered;
}
