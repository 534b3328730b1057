#include "mime/submission.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <random>
#include <string_view>
#include <unistd.h>

#include "mime/attachment.h"
#include "mime/copy_composer.h"
#include "mime/header_block.h"
#include "mime/header_words.h"
#include "mime/quoted_printable.h"
#include "platform/charset.h"
#include "platform/files.h"
#include "platform/user_interface.h"
#include "platform/text_finder.h"

namespace {

constexpr std::size_t kFoldColumn = 76;
const char kWordStart[] = "=?ISO-8859-1?Q?";

bool HoldsHighBytes(const std::string& text)
{
    for (char c : text)
        if (static_cast<unsigned char>(c) > 126)
            return true;
    return false;
}

// A soft break of the core's encoder inside an encoded word would end the header line; closing
// the word there and opening the next keeps the value whole (RFC 2047 6.2: the blank between two
// encoded words is not part of the text).
void SplitEncodedWords(std::string& value)
{
    if (value.compare(0, sizeof kWordStart - 1, kWordStart) == 0)
        ReplaceAll(value, "=\r\n", std::string("?= ") + kWordStart);
}

// Copies `text` into `fd` with every CRLF turned into LF. `pendingCr` carries a CR that ended
// the previous piece.
bool WriteUnixLines(int fd, std::string_view text, bool& pendingCr)
{
    std::string out;
    out.reserve(text.size() + 1);
    for (char c : text) {
        if (pendingCr && c != '\n')
            out.push_back('\r');
        pendingCr = c == '\r';
        if (!pendingCr)
            out.push_back(c);
    }
    return WriteAll(fd, out) == 0;
}

bool CopyWithUnixLines(const std::string& from, const std::string& to)
{
    CFileDescriptor in(open(from.c_str(), O_RDONLY | O_CLOEXEC));
    CFileDescriptor out(open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    bool copied = in.IsOpen() && out.IsOpen();
    bool pendingCr = false;
    char buffer[64 * 1024];
    while (copied) {
        ssize_t n = read(in.Get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            copied = n == 0 && (!pendingCr || WriteAll(out.Get(), "\r") == 0);
            break;
        }
        copied = WriteUnixLines(out.Get(), std::string_view(buffer, static_cast<std::size_t>(n)), pendingCr);
    }
    return out.Close() == 0 && copied;
}

std::string FoldedList(const char* name, const std::vector<std::string>& mailboxes)
{
    std::string line = std::string(name) + ": ";
    std::size_t column = line.size();
    for (std::size_t i = 0; i < mailboxes.size(); ++i) {
        if (i > 0) {
            if (column + 2 + mailboxes[i].size() > kFoldColumn) {
                line += ",\r\n ";
                column = 1;
            } else {
                line += ", ";
                column += 2;
            }
        }
        line += mailboxes[i];
        column += mailboxes[i].size();
    }
    return line + "\r\n";
}

std::string NewBoundary()
{
    // "=_" cannot occur in base64 or quoted-printable text, so no part line can match it.
    std::random_device device;
    char text[40];
    std::snprintf(text, sizeof text, "=_quillet_%08x%08x", device(), device());
    return text;
}

CComposeResult AppendAttachment(const CSubmissionFile& file, const std::string& outputPath, const std::string& boundary)
{
    CFileStatus status = GetFileStatus(file.path);
    if (!status.exists || status.isFolder)
        return CComposeResult::AttachmentNotFound;
    CFileDescriptor probe(open(file.path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!probe.IsOpen())
        return CComposeResult::AttachmentUnreadable;
    probe.Close();

    std::string source = file.path;
    CSilentUserInterface ui;   // never asks: the file was found above
    if (!WriteAttachmentPart(source, outputPath, boundary, kEncodingBase64, 1, nullptr, ui, SystemPlatform(), nullptr,
                             file.shownName))
        return CComposeResult::AttachmentUnreadable;
    return CComposeResult::Composed;
}

}  // namespace

std::string SafeHeaderValue(std::string value)
{
    // Words the header block has already folded stay apart by one blank.
    ReplaceAll(value, "?=\r\n =?", "?= =?");
    SplitEncodedWords(value);
    for (char& c : value)
        if (c == '\r' || c == '\n')
            c = ' ';
    if (HoldsHighBytes(value) && EncodeHeaderWord(value))
        SplitEncodedWords(value);
    return value;
}

std::string FormatMailbox(const CSubmissionRecipient& recipient)
{
    const std::string& name = recipient.displayName;
    if (name.empty())
        return recipient.address;
    std::string shown;
    if (HoldsHighBytes(name)) {
        std::string oneLine = name;
        for (char& c : oneLine)
            if (c == '\r' || c == '\n')
                c = ' ';
        shown = EncodeDisplayName(oneLine);
    } else if (name.size() >= 2 && name.front() == '"' && name.back() == '"') {
        shown = name;
    } else if (name.find_first_of("()<>[]:;@\\,.\"") != std::string::npos) {
        shown = "\"";
        for (char c : name) {
            if (c == '"' || c == '\\')
                shown.push_back('\\');
            shown.push_back(c);
        }
        shown += "\"";
    } else {
        shown = name;
    }
    return shown + " <" + recipient.address + ">";
}

namespace {

// The message's header lines, then its text: the note, or the formatted entity, within a
// multipart/mixed whose parts follow when there are files. False when the entity has no body.
bool ComposeHeadAndText(const CSubmission& submission, std::time_t now, const std::string& boundary, std::string& head)
{
    std::vector<std::string> to, cc;
    for (const CSubmissionRecipient& recipient : submission.recipients) {
        if (recipient.recipientClass == CRecipientClass::To)
            to.push_back(FormatMailbox(recipient));
        else if (recipient.recipientClass == CRecipientClass::Cc)
            cc.push_back(FormatMailbox(recipient));
    }

    head = "Date: " + FormatRfc5322Date(now) + "\r\n";
    if (!to.empty())
        head += FoldedList("To", to);
    if (!cc.empty())
        head += FoldedList("Cc", cc);
    head += "Subject: " + SafeHeaderValue(submission.subject) + "\r\n";
    head += "MIME-Version: 1.0\r\n";

    std::string text = submission.noteText;
    const std::string textLabels = EncodeQuotedPrintable(text, 72)
                                       ? std::string("Content-Type: text/plain; charset=") + CharsetOf(submission.noteText) +
                                             "\r\nContent-Transfer-Encoding: quoted-printable\r\n"
                                       : "Content-Type: text/plain; charset=US-ASCII\r\n"
                                         "Content-Transfer-Encoding: 7bit\r\n";
    const std::string& entity = submission.bodyEntity;
    const std::size_t entityBody = entity.find("\r\n\r\n");
    if (!entity.empty() && entityBody == std::string::npos)
        return false;
    if (!entity.empty() && submission.files.empty()) {
        // The entity is the message's content, as a copy over SMTP carries it.
        head.append(entity, 0, entityBody + 2);
        head += "\r\nThis is a multi-part message in MIME format.\r\n\r\n";
        head.append(entity, entityBody + 4);
        head += "\r\n";
    } else if (!entity.empty()) {
        head += "Content-Type: multipart/mixed; boundary=\"" + boundary + "\"\r\n\r\n";
        head += kMultipartPreamble + boundary + "\r\n";
        head += entity + "\r\n--" + boundary;
    } else if (submission.files.empty()) {
        head += textLabels;
        head += "\r\n" + text;
    } else {
        head += "Content-Type: multipart/mixed; boundary=\"" + boundary + "\"\r\n\r\n";
        head += kMultipartPreamble + boundary + "\r\n";
        head += textLabels;
        head += "\r\n" + text + "\r\n--" + boundary;
    }
    return true;
}

// Writes `head`, the files' parts and the closing into the new file `draft` (CR LF, as the
// core's part writer writes them).
CComposeResult WriteDraft(const std::string& head, const std::vector<CSubmissionFile>& files,
                          const std::string& boundary, const std::string& draft, CFileDescriptor& draftFile)
{
    const bool written = WriteAll(draftFile.Get(), head) == 0;
    CComposeResult result = draftFile.Close() == 0 && written ? CComposeResult::Composed : CComposeResult::Failed;
    for (std::size_t i = 0; result == CComposeResult::Composed && i < files.size(); ++i)
        result = AppendAttachment(files[i], draft, boundary);
    if (result == CComposeResult::Composed && !files.empty()) {
        CFileDescriptor end(open(draft.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
        const bool ended = end.IsOpen() && WriteAll(end.Get(), CopyClosing(true)) == 0;
        if (!(ended && end.Close() == 0))
            result = CComposeResult::Failed;
    }
    return result;
}

}  // namespace

CComposeResult ComposeSubmission(const CSubmission& submission, const std::string& outputPath,
                                 const std::string& tempFolder, std::time_t now)
{
    const std::string boundary = NewBoundary();
    std::string head;
    if (!ComposeHeadAndText(submission, now, boundary, head))
        return CComposeResult::Failed;
    // The parts are appended by the core's part writer, so the message is first written as it is
    // composed (CR LF) and then copied with LF line ends.
    std::string draft = tempFolder + "/quillet-draft-XXXXXX";
    CFileDescriptor draftFile(mkstemp(draft.data()));
    if (!draftFile.IsOpen())
        return CComposeResult::Failed;
    CComposeResult result = WriteDraft(head, submission.files, boundary, draft, draftFile);
    if (result == CComposeResult::Composed && !CopyWithUnixLines(draft, outputPath))
        result = CComposeResult::Failed;
    unlink(draft.c_str());
    return result;
}
