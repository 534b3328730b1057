#include "mime/copy_composer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "mime/attachment.h"
#include "mime/header_block.h"
#include "mime/quoted_printable.h"
#include "platform/file_error.h"
#include "recipients/recipient_table.h"
#include "recipients/recipients.h"

namespace {

const char kQpHeaderLines[] =
    "Content-type: text/plain; charset=ISO-8859-1\r\nContent-transfer-encoding: Quoted-printable\r\n";
const char kPartCustom[] = "\r\nContent-description: Mail message body\r\n\r\n";
const char kPartQp[] =
    "\r\nContent-Type: text/plain; charset=ISO-8859-1\r\nContent-transfer-encoding: Quoted-printable\r\n"
    "Content-description: Mail message body\r\n\r\n";
const char kPartAscii[] =
    "\r\nContent-Type: text/plain; charset=US-ASCII\r\nContent-transfer-encoding: 7BIT\r\n"
    "Content-description: Mail message body\r\n\r\n";

void AddQpHeaderLines(std::string& header)
{
    static const std::string marker = "MIME-Version: 1.0\r\n";
    std::size_t at = header.find(marker);
    if (at != std::string::npos)
        header.insert(at + marker.size(), kQpHeaderLines);
}

}  // namespace

CComposedHead ComposeHead(CMailMessage& message, int row, std::string text)
{
    const bool hasAttachments = !message.attachments.empty();
    const int qp = EncodeQuotedPrintable(text, 72);
    // Custom header lines may carry a content type of their own: then the labels stay out.
    const bool labelHeader = qp && !hasAttachments && message.customHeaders.empty();

    CComposedHead head;
    if (row >= 0) {
        head.personal = message.headerText;
        std::string to;
        FormatRecipient(message, to, row);
        ReplaceAll(head.personal, toHeaderMarker, to);
        if (labelHeader)
            AddQpHeaderLines(head.personal);
    } else {
        if (labelHeader && message.headerText.find(kQpHeaderLines) == std::string::npos)
            AddQpHeaderLines(message.headerText);
        head.stored = &message.headerText;
    }

    if (!hasAttachments) {
        head.textPart = std::move(text);
        return head;
    }
    head.textPart = kMultipartPreamble + message.boundary;
    head.textPart += !message.customHeaders.empty() ? kPartCustom : qp ? kPartQp : kPartAscii;
    head.textPart += text;
    head.textPart += "\r\n--" + message.boundary;
    return head;
}

CAttachmentParts::CAttachmentParts(const CMailMessage& message, std::FILE* logFile, CUserInterface& ui,
                                   const CPlatform& platform)
    : message(message), logFile(logFile), ui(ui), platform(platform)
{
}

void CAttachmentParts::Open()
{
    if (message.attachments.empty() || !path.empty())
        return;
    path = platform.TempFolder() + "/quilletXXXXXX";
    int fd = mkstemp(path.data());
    if (fd < 0) {
        // No copy may go out without its parts as if whole: the run fails instead.
        failure = FileErrorText(errno, platform.TempFolder());
        path.clear();
        return;
    }
    close(fd);
    if (message.recipientTable.rows.size() >= 2) {
        for (const std::string& stored : message.attachments) {
            std::string personalized = stored;
            SubstituteRow(message.recipientTable, personalized, 0);
            if (personalized != stored) {
                personal = true;
                break;
            }
        }
    }
}

CAttachmentParts::~CAttachmentParts()
{
    if (!path.empty())
        unlink(path.c_str());
}

std::string CAttachmentParts::Encode(const std::vector<std::string>& paths)
{
    // Truncated rather than deleted and made again: the name never becomes free for another.
    if (truncate(path.c_str(), 0) != 0)
        return FileErrorText(errno, path);
    for (std::string source : paths) {
        int outputError = 0;
        if (!WriteAttachmentPart(source, path, message.boundary, kEncodingBase64, 1, logFile, ui, platform,
                                 &outputError) &&
            outputError != 0)
            return FileErrorText(outputError, path);
    }
    return {};
}

std::uint64_t CAttachmentParts::Size() const
{
    struct stat status{};
    return stat(path.c_str(), &status) == 0 ? static_cast<std::uint64_t>(status.st_size) : 0;
}
