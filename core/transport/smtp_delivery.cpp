// The delivery loop of CSmtpSession: SendMessage, PrepareMessage and Deliver.
//
// One copy on the wire: MAIL, its RCPTs (in a personalized run each followed by one per Cc/Bcc
// address), DATA, then the header block and the text part in one buffer, dot-stuffed as they are
// copied into it, the attachment parts streamed from the temporary file in large chunks, and the
// end of data. Progress: 10240 units per recipient, one per attachment byte sent.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

#include "mime/attachment.h"
#include "mime/header_block.h"
#include "mime/quoted_printable.h"
#include "platform/file_error.h"
#include "platform/text.h"
#include "recipients/recipient_table.h"
#include "recipients/recipients.h"
#include "transport/reply_reader.h"
#include "transport/smtp_session.h"

namespace {

constexpr std::uint64_t kRecipientUnits = 10240;
constexpr std::size_t kStreamChunk = 128 * 1024;

const char kQpHeaderLines[] =
    "Content-type: text/plain; charset=ISO-8859-1\r\nContent-transfer-encoding: Quoted-printable\r\n";
const char kPreamble[] = "This is a multi-part message in MIME format.\r\n\r\n--";
const char kPartCustom[] = "\r\nContent-description: Mail message body\r\n\r\n";
const char kPartQp[] =
    "\r\nContent-Type: text/plain; charset=ISO-8859-1\r\nContent-transfer-encoding: Quoted-printable\r\n"
    "Content-description: Mail message body\r\n\r\n";
const char kPartAscii[] =
    "\r\nContent-Type: text/plain; charset=US-ASCII\r\nContent-transfer-encoding: 7BIT\r\n"
    "Content-description: Mail message body\r\n\r\n";

// Appends `text` to `out` with a "." put before every line that begins with one (RFC 5321
// 4.5.2). `lineStart` carries the state across pieces. A bare LF counts as a line end, as lenient
// servers take it, so no piece of the text can pass for the end of data anywhere.
void AppendDotStuffed(std::string& out, std::string_view text, bool& lineStart)
{
    std::size_t at = 0;
    while (at < text.size()) {
        if (lineStart && text[at] == '.')
            out.push_back('.');
        const void* found = std::memchr(text.data() + at, '\n', text.size() - at);
        std::size_t end = found ? static_cast<std::size_t>(static_cast<const char*>(found) - text.data()) + 1
                                : text.size();
        out.append(text.data() + at, end - at);
        lineStart = found != nullptr;
        at = end;
    }
}

void AddQpHeaderLines(std::string& header)
{
    static const std::string marker = "MIME-Version: 1.0\r\n";
    std::size_t at = header.find(marker);
    if (at != std::string::npos)
        header.insert(at + marker.size(), kQpHeaderLines);
}

std::string MakeTempFile(const CPlatform& platform)
{
    std::string path = platform.TempFolder() + "/quilletXXXXXX";
    int fd = mkstemp(path.data());
    if (fd < 0)
        return {};
    close(fd);
    return path;
}

std::uint64_t FileSize(const std::string& path)
{
    struct stat status{};
    return stat(path.c_str(), &status) == 0 ? static_cast<std::uint64_t>(status.st_size) : 0;
}

// Gives copySize back at the end of a run, however it ends.
struct CRestoreCopySize {
    int& copySize;
    int saved;
    ~CRestoreCopySize() { copySize = saved; }
};

}  // namespace

int CSmtpSession::SendMessage(CMailMessage& message, std::FILE* logFile)
{
    if (!mapiMailer && !connected) {
        errorText = "Must be connected";
        return 0;
    }
    if (!PrepareMessage(message))
        return 0;
    return Deliver(message, logFile) ? 1 : 0;
}

int CSmtpSession::PrepareMessage(CMailMessage& message)
{
    if (!BuildHeader(message, mailerName, 1, platform))
        return 0;
    if (message.body.size() < 2 || message.body.compare(message.body.size() - 2, 2, "\r\n") != 0)
        message.body += "\r\n";
    return 1;
}

int CSmtpSession::Deliver(CMailMessage& message, std::FILE* logFile)
{
    if (mapiMailer)
        return DeliverMapi(message, logFile);
    const bool personalized = message.recipientTable.rows.size() >= 2;
    const bool hasAttachments = !message.attachments.empty();
    const std::size_t recipients = message.recipientAddresses.size();

    std::vector<std::string> extraRecipients;
    if (personalized) {
        std::vector<std::string> names;
        AddRecipients(message.cc, names, extraRecipients, discardDuplicates);
        AddRecipients(message.bcc, names, extraRecipients, discardDuplicates);
    }

    CRestoreCopySize restore{copySize, copySize};
    // A copy of no recipients would never end the loop.
    const int runCopySize = personalized ? 1 : std::max(copySize, 1);

    std::uint64_t progressTotal = kRecipientUnits * recipients;
    std::string tempFile = hasAttachments ? MakeTempFile(platform) : std::string();
    // The encoded parts travel through a file of the run's own. When that file cannot be had or
    // written (a full disk), no copy may go out without them as if whole: the run fails instead.
    std::string prepareError = hasAttachments && tempFile.empty() ? FileErrorText(errno, platform.TempFolder())
                                                                  : std::string();
    bool personalAttachments = false;
    std::uint64_t attachmentBytes = 0;
    // Empty, or the text of a failure to write the temporary file.
    auto encodeAttachments = [&](int row) -> std::string {
        // Truncated rather than deleted and made again: the name never becomes free for another.
        if (truncate(tempFile.c_str(), 0) != 0)
            return FileErrorText(errno, tempFile);
        for (const std::string& stored : message.attachments) {
            std::string path = stored;
            if (row >= 0)
                SubstituteRow(message.recipientTable, path, row);
            // A part that cannot be read is left out (the encoder has undone what it began, and
            // asked the user about a missing file); one that cannot be written is not.
            int outputError = 0;
            if (!WriteAttachmentPart(path, tempFile, message.boundary, kEncodingBase64, 1, logFile, ui, platform,
                                     &outputError) &&
                outputError != 0)
                return FileErrorText(outputError, tempFile);
        }
        return {};
    };
    if (hasAttachments && !tempFile.empty()) {
        if (personalized) {
            for (const std::string& stored : message.attachments) {
                std::string path = stored;
                SubstituteRow(message.recipientTable, path, 0);
                if (path != stored) {
                    personalAttachments = true;
                    break;
                }
            }
        }
        if (!personalAttachments) {
            prepareError = encodeAttachments(-1);
            attachmentBytes = FileSize(tempFile);
            std::uint64_t copies = (recipients + runCopySize - 1) / runCopySize;
            progressTotal += attachmentBytes * copies;
        }
    }

    int cancelFlag = 0;
    CProgress* progress = nullptr;
    if (progressFactory)
        progress = progressFactory(&progress, progressTotal, &cancelFlag, kTextSendingMessage);
    copySize = runCopySize;

    std::string fromEntry = message.from, fromAddress;
    ParseAddress(fromEntry, fromAddress);
    const std::string mailLine = "MAIL From: <" + fromAddress + ">\r\n";

    std::size_t done = 0;
    int copies = 0;
    std::uint64_t commandBytes = 0, dataBytes = 0, progressValue = 0;
    bool failed = false;
    if (!prepareError.empty()) {
        errorText = prepareError;
        failed = true;
    }
    bool qpHeaderAdded = false;
    std::string data;   // one copy's header block and text part, as sent
    std::unique_ptr<char[]> chunk;

    auto sendCounted = [this](std::string_view text, std::uint64_t& counter) {
        int ok = SendText(text);
        if (ok)
            counter += text.size();
        return ok;
    };
    auto advance = [&](std::uint64_t units) {
        progressValue += units;
        if (progress)
            progress->SetProgress(progressValue);
    };

    while (!failed && done < recipients && !cancelFlag) {
        if (pauseEvery > 0 && pauseMillis > 0 && copies > 0 && copies % pauseEvery == 0)
            pause(pauseMillis);
        LogCopyStarted(logFile);

        Log(logFile, mailLine);
        SendText(mailLine);
        commandBytes += mailLine.size();
        if (!ReadReply(kStepOk)) {
            failed = true;
            break;
        }

        const std::size_t first = done;
        const std::size_t n = std::min<std::size_t>(runCopySize, recipients - done);
        std::size_t taken = 0;
        bool anyAccepted = false;
        auto sendRecipient = [&](const std::string& address) {
            std::string line = "RCPT TO: <" + address + ">\r\n";
            SendText(line);
            // A refused recipient is that recipient's outcome: its text stays, the copy goes on.
            anyAccepted |= ReadReply(kStepOk) == 1;
            commandBytes += line.size();
            Log(logFile, line);
        };
        while (taken < n) {
            sendRecipient(message.recipientAddresses[done + taken]);
            for (const std::string& extra : extraRecipients)
                sendRecipient(extra);
            ++taken;
            advance(kRecipientUnits);
            if (cancelFlag)
                break;
        }
        done += taken;
        ++copies;

        if (!anyAccepted) {
            // No one to deliver to: DATA would only be refused and end the run for everyone after.
            SendText("RSET\r\n");
            if (!ReadReply(kStepOk)) {
                failed = true;
                break;
            }
            if (!personalAttachments)
                advance(attachmentBytes);
            continue;
        }

        SendText("DATA\r\n");
        commandBytes += 6;
        if (!ReadReply(kStepData)) {
            failed = true;
            break;
        }

        std::string text = message.body;
        if (personalized)
            SubstituteRow(message.recipientTable, text, static_cast<int>(first));
        const int qp = EncodeQuotedPrintable(text, 72);
        const bool plainQpHeader = qp && !hasAttachments && message.customHeaders.empty();

        std::string personalHeader;
        const std::string* header = &message.headerText;
        if (personalized) {
            personalHeader = message.headerText;
            std::string to;
            FormatRecipient(message, to, static_cast<int>(first));
            ReplaceAll(personalHeader, toHeaderMarker, to);
            if (plainQpHeader)
                AddQpHeaderLines(personalHeader);
            header = &personalHeader;
        } else if (plainQpHeader && !qpHeaderAdded) {
            AddQpHeaderLines(message.headerText);
            qpHeaderAdded = true;
        }

        data.clear();
        bool lineStart = true;
        AppendDotStuffed(data, *header, lineStart);
        commandBytes += data.size();
        Log(logFile, message.subject + "\r\n");

        const std::size_t headerSize = data.size();
        if (hasAttachments) {
            std::string preamble = kPreamble + message.boundary;
            preamble += !message.customHeaders.empty() ? kPartCustom : qp ? kPartQp : kPartAscii;
            AppendDotStuffed(data, preamble, lineStart);
            AppendDotStuffed(data, text, lineStart);
            AppendDotStuffed(data, "\r\n--" + message.boundary, lineStart);
        } else {
            AppendDotStuffed(data, text, lineStart);
        }
        const std::size_t textSize = data.size() - headerSize;

        if (!hasAttachments) {
            // Header, text and the end of data in one write.
            data += "\r\n.\r\n";
            if (SendText(data))
                dataBytes += textSize + 5;
        } else {
            bool sending = SendText(data) == 1;
            if (sending)
                dataBytes += textSize;
            bool abandon = false;
            if (personalAttachments) {
                const std::string encodeError = encodeAttachments(static_cast<int>(first));
                if (!encodeError.empty()) {
                    errorText = encodeError;
                    abandon = true;
                }
            }
            int fd = sending && !abandon ? open(tempFile.c_str(), O_RDONLY | O_CLOEXEC) : -1;
            // Parts were encoded for this copy: a file that cannot be opened now (a cleaner of the
            // temporary folder) has lost them, and the copy must not end as if whole.
            if (sending && !abandon && fd < 0 && (personalAttachments || attachmentBytes > 0)) {
                errorText = FileErrorText(errno, tempFile);
                abandon = true;
            }
            if (fd >= 0) {
                if (!chunk)
                    chunk = std::make_unique<char[]>(kStreamChunk);
                for (;;) {
                    ssize_t got = read(fd, chunk.get(), kStreamChunk);
                    if (got < 0 && errno == EINTR)
                        continue;
                    if (got < 0) {
                        // Ending the data now would deliver a cut attachment as a whole message.
                        errorText = FileErrorText(errno, tempFile);
                        abandon = true;
                        break;
                    }
                    if (got == 0)
                        break;
                    if (!sendCounted(std::string_view(chunk.get(), static_cast<std::size_t>(got)), dataBytes)) {
                        sending = false;
                        break;
                    }
                    advance(static_cast<std::uint64_t>(got));
                    if (cancelFlag) {
                        abandon = true;
                        break;
                    }
                }
                close(fd);
            }
            if (abandon) {
                // No end of data: the server discards the transaction when the connection drops.
                Drop();
                failed = !cancelFlag;
                break;
            }
            if (sending && SendText("--\r\n\r\n.\r\n"))
                dataBytes += 4 + 5;
        }
        if (!ReadReply(kStepOk, socket.Limits().dataEndWait)) {
            failed = true;
            break;
        }
    }

    if (cancelFlag) {
        if (!failed)
            errorText = LoadText(kTextTransmissionCanceled);
    } else if (progress) {
        progress->Close();
        progress = nullptr;
    }
    if (!tempFile.empty())
        unlink(tempFile.c_str());

    LogRunEnded(logFile, cancelFlag, commandBytes + dataBytes);
    return errorText.empty() ? 1 : 0;
}
