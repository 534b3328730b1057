#include "mime/copy_composer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <random>

#include "mime/attachment.h"
#include "mime/body_format.h"
#include "mime/custom_lines.h"
#include "mime/header_block.h"
#include "mime/header_words.h"
#include "mime/quoted_printable.h"
#include "mime/unsubscribe_token.h"
#include "platform/bytes.h"
#include "platform/charset.h"
#include "platform/file_error.h"
#include "platform/files.h"
#include "recipients/recipient_table.h"
#include "recipients/recipient_stream.h"
#include "recipients/recipients.h"
#include "platform/text_finder.h"

namespace {

const char kPartCustom[] = "\r\nContent-description: Mail message body\r\n\r\n";
const char kPartAscii[] =
    "\r\nContent-Type: text/plain; charset=US-ASCII\r\nContent-transfer-encoding: 7BIT\r\n"
    "Content-description: Mail message body\r\n\r\n";

std::string QpHeaderLines(const char* charset)
{
    return std::string("Content-type: text/plain; charset=") + charset +
           "\r\nContent-transfer-encoding: Quoted-printable\r\n";
}

std::string QpPartLabels(const char* charset)
{
    return std::string("\r\nContent-Type: text/plain; charset=") + charset +
           "\r\nContent-transfer-encoding: Quoted-printable\r\nContent-description: Mail message body\r\n\r\n";
}

// Whether custom header lines label the text themselves (a Content-Type or
// Content-Transfer-Encoding line of their own).
bool LabelsText(const std::string& customHeaders)
{
    std::size_t start = 0;
    while (start < customHeaders.size()) {
        const std::string_view line = std::string_view(customHeaders).substr(start);
        if (StartsWithNoCase(line, "Content-Type:") || StartsWithNoCase(line, "Content-Transfer-Encoding:"))
            return true;
        const std::size_t end = customHeaders.find('\n', start);
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return false;
}

void AddQpHeaderLines(std::string& header, const std::string& lines)
{
    static const std::string marker = "MIME-Version: 1.0\r\n";
    std::size_t at = header.find(marker);
    if (at != std::string::npos)
        header.insert(at + marker.size(), lines);
}

// "<unique@domain>": the time, a count of this process's copies and 64 random bits make the left
// side, after "q.TAG." when the run has a tag; the sender's domain (or, without a usable one, a
// reserved name) the right.
std::string NewMessageId(const std::string& from, const std::string& tag)
{
    static std::uint64_t counter = 0;
    static std::mt19937_64 random{std::random_device{}()};
    std::string entry = from;
    std::string address;
    (void)ParseAddress(entry, address);
    const std::size_t at = address.rfind('@');
    std::string domain = at == std::string::npos ? std::string() : address.substr(at + 1);
    if (domain.empty() || domain.find_first_of("<>\"\\ \t()[],;:@") != std::string::npos)
        domain = "quillet.invalid";
    char unique[64];
    std::snprintf(unique, sizeof unique, "%llx.%llx.%016llx", static_cast<unsigned long long>(std::time(nullptr)),
                  static_cast<unsigned long long>(++counter), static_cast<unsigned long long>(random()));
    return std::string("<") + (tag.empty() ? std::string() : "q." + tag + ".") + unique + "@" + domain + ">";
}

// The row's values as they stand inside a link: UTF-8, percent-encoded (RFC 3986), so that no
// value can end the link or put a byte a header may not hold; the column defaults likewise.
void LinkValues(std::vector<std::string>& header, std::vector<std::string>& row)
{
    for (std::string& column : header)
        if (const std::size_t equals = column.find('='); equals != std::string::npos)
            column = column.substr(0, equals + 1) + PercentEncode(ToUtf8(std::string_view(column).substr(equals + 1)));
    for (std::string& value : row)
        value = PercentEncode(ToUtf8(value));
}

// A personalized copy's custom header lines with its row filled in: the List-Unsubscribe field
// always (each recipient's own link), every other one only with Modern headers; a field left
// unfilled keeps every byte. A value cannot add a line of its own: in a filled field a CR or NUL
// from a cell becomes a blank.
void FillCustomHeaders(const CMailMessage& message, const std::string& custom, const CRecipient& recipient,
                       std::string& header)
{
    const std::size_t at =
        custom.empty() ? std::string::npos : header.find(custom, header.find("MIME-Version: 1.0\r\n"));
    if (at == std::string::npos)
        return;
    const std::vector<std::string>& columns = RecipientsOf(message)->Header();
    std::string filled;
    for (std::size_t start = 0, end; start < custom.size(); start = end) {
        // One field: its line and the folded lines that go on with it.
        end = start;
        do {
            end = custom.find('\n', end);
            end = end == std::string::npos ? custom.size() : end + 1;
        } while (end < custom.size() && (custom[end] == ' ' || custom[end] == '\t'));
        std::string field = custom.substr(start, end - start);
        if (IsUnsubscribeLine(field)) {
            std::vector<std::string> linkColumns = columns, linkRow = recipient.row;
            LinkValues(linkColumns, linkRow);
            SubstituteFields(linkColumns, &linkRow, field);
        } else if (message.modernHeaders) {
            SubstituteFields(columns, &recipient.row, field);
        } else {
            filled += field;
            continue;
        }
        for (std::size_t i = 0; i < field.size(); ++i) {
            const bool lineEnd = field[i] == '\r' && i + 1 < field.size() && field[i + 1] == '\n';
            if ((field[i] == '\r' && !lineEnd) || field[i] == '\0')
                field[i] = ' ';
        }
        filled += field;
    }
    header.replace(at, custom.size(), filled);
}

// The Subject field of a personalized header block made again with `subject`.
void ReplaceSubject(std::string& header, const std::string& subject)
{
    constexpr std::string_view kSubject = "\r\nSubject: ";
    const std::size_t at = header.find(kSubject);
    if (at == std::string::npos)
        return;
    const std::size_t value = at + kSubject.size();
    // The field ends at the first line end that no fold continues.
    std::size_t end = header.find("\r\n", value);
    while (end != std::string::npos && end + 2 < header.size() && (header[end + 2] == ' ' || header[end + 2] == '\t'))
        end = header.find("\r\n", end + 2);
    if (end != std::string::npos)
        header.replace(value, end - value, subject);
}

}  // namespace

std::string CopySubject(const CMailMessage& message, const CRecipient* recipient)
{
    if (!recipient || !message.modernHeaders)
        return message.subject;
    std::string subject = message.typedSubject;
    SubstituteFieldsText(RecipientsOf(message)->Header(), &recipient->row, subject);
    if (subject == message.typedSubject)
        return message.subject;
    // A value cannot end the field: a line break or NUL from a cell becomes a blank.
    for (char& c : subject)
        if (c == '\r' || c == '\n' || c == '\0')
            c = ' ';
    EncodeSubject(subject);
    return subject;
}

CComposedHead ComposeHead(CMailMessage& message, int row, std::string text)
{
    if (row < 0)
        return ComposeHead(message, nullptr, std::move(text));
    CRecipient recipient;
    const std::shared_ptr<CRecipientSource> recipients = RecipientsOf(message);
    std::string failure;
    if (recipients->Seek(static_cast<std::size_t>(row), failure))
        recipients->Next(recipient, failure);
    return ComposeHead(message, &recipient, std::move(text), row + 1);
}

namespace {

// The copy's own header lines for `recipient`: its To line, the content type lines when
// `typeLines` go there, its custom header lines and subject filled in.
std::string PersonalHeader(const CMailMessage& message, const CRecipient& recipient, bool formatted,
                           const std::string* typeLines)
{
    std::string personal = message.headerText;
    std::string to;
    FormatRecipient(recipient, to);
    ReplaceAll(personal, toHeaderMarker, EncodeAddressList(to));
    if (typeLines)
        AddQpHeaderLines(personal, *typeLines);
    FillCustomHeaders(message, formatted ? SentCustomHeaders(message.customHeaders) : message.customHeaders, recipient,
                      personal);
    if (message.modernHeaders)
        if (const std::string subject = CopySubject(message, &recipient); subject != message.subject)
            ReplaceSubject(personal, subject);
    return personal;
}

// Every copy is a message of its own: its identifier follows the Date line.
void AddMessageId(const CMailMessage& message, CComposedHead& head)
{
    if (head.stored)
        head.personal = *head.stored;
    head.stored = nullptr;
    const std::size_t dateEnd = head.personal.find("\r\n");
    head.personal.insert(dateEnd == std::string::npos ? 0 : dateEnd + 2,
                         "Message-ID: " + NewMessageId(message.from, message.runTag) + "\r\n");
}

// The text before the attachments of a formatted body: its entity, within the multipart when
// attachments follow, else the entity's body alone (its header lines are the message's).
std::string FormattedTextPart(const CMailMessage& message, const std::string& entity, std::size_t entityBody)
{
    std::string part;
    if (message.attachments.empty()) {
        part = "This is a multi-part message in MIME format.\r\n\r\n";
        part.append(entity, entityBody);
        return part;
    }
    part = kMultipartPreamble + message.boundary + "\r\n";
    part += entity;
    part += "\r\n--" + message.boundary;
    return part;
}

// The same for a plain body: the text, or its part when attachments follow.
std::string PlainTextPart(const CMailMessage& message, std::string text, int qp, const char* charset)
{
    if (message.attachments.empty())
        return text;
    std::string part = kMultipartPreamble + message.boundary;
    part += qp ? QpPartLabels(charset) : !message.customHeaders.empty() ? kPartCustom : kPartAscii;
    part += text;
    part += "\r\n--" + message.boundary;
    return part;
}

}  // namespace

CComposedHead ComposeHead(CMailMessage& message, const CRecipient* recipient, std::string text, int copyNumber)
{
    const bool hasAttachments = !message.attachments.empty();
    // An HTML or Markdown body: its multipart/alternative entity takes the text part's place.
    const bool formatted = !message.customHeaders.empty() && BodyFormatOf(message.customHeaders) != CBodyFormat::Plain;
    std::string entity;
    std::size_t entityBody = 0;
    if (formatted) {
        if (!message.bodyTemplate || message.bodyTemplate->body != message.body ||
            message.bodyTemplate->customHeaders != message.customHeaders)
            (void)PrepareBody(message);
        entity = ComposeBodyEntity(*message.bodyTemplate, recipient ? &recipient->row : nullptr, text);
        entityBody = entity.find("\r\n\r\n") + 4;
    }
    const char* charset = CharsetOf(text);
    const int qp = formatted ? 0 : EncodeQuotedPrintable(text, 72);
    // Custom header lines may carry a content type of their own: then the labels stay out. Any
    // other quoted-printable text must say so, or its reader shows the escapes.
    const bool labelHeader = qp && !hasAttachments && !LabelsText(message.customHeaders);
    // A formatted body without attachments is the message's own content.
    const std::string typeLines =
        formatted ? (hasAttachments ? std::string() : entity.substr(0, entityBody - 2)) : QpHeaderLines(charset);
    const bool addType = formatted ? !typeLines.empty() : labelHeader;

    CComposedHead head;
    if (recipient) {
        head.personal = PersonalHeader(message, *recipient, formatted, addType ? &typeLines : nullptr);
    } else {
        if (addType && message.headerText.find(typeLines) == std::string::npos)
            AddQpHeaderLines(message.headerText, typeLines);
        head.stored = &message.headerText;
    }
    if (recipient && copyNumber > 0 && message.unsubscribeKey && !message.runTag.empty())
        SignUnsubscribeLinks(head.personal, UnsubscribeToken(*message.unsubscribeKey, message.runTag, copyNumber));
    if (message.modernHeaders)
        AddMessageId(message, head);
    head.textPart = formatted ? FormattedTextPart(message, entity, entityBody)
                              : PlainTextPart(message, std::move(text), qp, charset);
    return head;
}

namespace {

// A signed copy's body as the destinations write it, piece by piece: the text, the stored
// parts (unless a shared body hash stands for them), the closing and the final line end.
class CCopyBody {
public:
    CCopyBody(const CComposedHead& head, bool withAttachments, CFileDescriptor& parts, const std::string& partsPath)
        : head(head), withAttachments(withAttachments), parts(parts), partsPath(partsPath)
    {
    }

    // The next piece in `chunk` (empty at the end); false with `unread` saying why a part could not be read.
    bool operator()(std::string_view& chunk, std::string& unread)
    {
        for (;;) {
            switch (step) {
            case 0:
                ++step;
                chunk = head.textPart;
                break;
            case 1:
                if (parts.IsOpen())
                    if (const int got = ReadParts(chunk, unread); got != 0)
                        return got > 0;
                ++step;
                continue;
            case 2:
                ++step;
                chunk = CopyClosing(withAttachments);
                break;
            case 3:
                ++step;
                chunk = "\r\n";
                break;
            default:
                chunk = {};
                return true;
            }
            if (!chunk.empty())
                return true;
        }
    }

private:
    // 1 with the next bytes of the parts in `chunk`, 0 at their end, -1 when they could not be read.
    int ReadParts(std::string_view& chunk, std::string& unread)
    {
        buffer.resize(1 << 16);
        ssize_t n;
        do
            n = read(parts.Get(), buffer.data(), buffer.size());
        while (n < 0 && errno == EINTR);
        if (n < 0) {
            unread = FileErrorText(errno, partsPath);
            return -1;
        }
        if (n == 0)
            return 0;
        chunk = std::string_view(buffer.data(), static_cast<std::size_t>(n));
        return 1;
    }

    const CComposedHead& head;
    const bool withAttachments;
    CFileDescriptor& parts;
    const std::string& partsPath;
    int step = 0;
    std::string buffer;
};

}  // namespace

bool SignCopy(const CMailMessage& message, CComposedHead& head, const std::string& partsPath, std::string& failure,
              std::string* sharedBodyHash)
{
    if (!message.signer || !message.signer->Signs(message.from))
        return true;
    CFileDescriptor parts;
    if (!partsPath.empty() && !(sharedBodyHash && !sharedBodyHash->empty())) {
        parts = CFileDescriptor(open(partsPath.c_str(), O_RDONLY | O_CLOEXEC));
        if (!parts.IsOpen()) {
            failure = FileErrorText(errno, partsPath);
            return false;
        }
    }
    CCopyBody reader(head, !message.attachments.empty(), parts, partsPath);
    auto body = [&reader](std::string_view& chunk, std::string& unread) { return reader(chunk, unread); };
    const std::string signature = sharedBodyHash
                                      ? message.signer->SignSharedBody(head.Header(), body, *sharedBodyHash, failure)
                                      : message.signer->Sign(head.Header(), body, failure);
    if (signature.empty())
        return false;
    if (head.stored)
        head.personal = *head.stored;
    head.stored = nullptr;
    head.personal.insert(0, signature);
    return true;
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
    const std::shared_ptr<CRecipientSource> recipients = RecipientsOf(message);
    if (recipients->Personalized()) {
        for (const std::string& stored : message.attachments) {
            std::string personalized = stored;
            SubstituteFields(recipients->Header(), &recipients->First().row, personalized);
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
