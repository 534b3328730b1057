/*
 * Builds a message's top-level header block into message.headerText, one CRLF-ended field per
 * line, either for its file or for sending. BuildHeader takes the date from the platform and
 * chooses the Date format. When sending, it also encodes subject and organization in place before
 * writing them, so later readers of message.subject see the encoded form, and it asks
 * ComputeToHeader for the To value. The two date formatters use fixed English names, so the text
 * does not depend on the locale.
 */
#include "mime/header_block.h"

#include <cstdio>

#include "mime/body_format.h"
#include "mime/header_words.h"
#include "mime/quoted_printable.h"
#include "platform/bytes.h"
#include "recipients/recipient_stream.h"
#include "recipients/recipients.h"

namespace {

// Fixed English names: strftime's %b would follow LC_TIME, which the program sets from the
// user's locale for the log.
constexpr const char* kMonthNames[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Precedence of the To value: personalized recipients give the marker, a single recipient is
// formatted, then the stored To, and only then subject plus From address; the last case
// right-trims message.subject itself.
std::string ComputeToHeader(CMailMessage& message, bool subjectEncoded)
{
    const std::shared_ptr<CRecipientSource> recipients = RecipientsOf(message);
    if (recipients->Personalized())
        return toHeaderMarker;
    if (recipients->Count() == 1) {
        std::string formatted;
        FormatRecipient(recipients->First(), formatted);
        return formatted;
    }
    if (!message.to.empty())
        return message.to;

    // Works on a copy, so message.from is not handed to ParseAddress; its result is discarded and
    // whatever `address` holds afterwards is used.
    std::string entry = message.from;
    std::string address;
    (void)ParseAddress(entry, address);
    if (!subjectEncoded) {
        TrimRight(message.subject);
        return message.subject + " <" + address + ">";
    }
    // An encoded subject is not put in the To line; the file's display name takes its place.
    return DisplayName(message.filePath) + " <" + address + ">";
}

} // namespace

std::string FormatRfc5322Date(std::time_t when)
{
    static const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    std::tm utc{};
    if (!gmtime_r(&when, &utc))
        return {};
    char text[64];
    // The % 7 and % 12 keep the table indexes in range; e.g. 784111777 gives "Sun, 06 Nov 1994
    // 08:49:37 +0000" (tm_year 94 plus 1900).
    std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d +0000", kDays[utc.tm_wday % 7], utc.tm_mday,
                  kMonthNames[utc.tm_mon % 12], utc.tm_year + 1900, utc.tm_hour, utc.tm_min, utc.tm_sec);
    return text;
}

std::string FormatHeaderDate(std::time_t when)
{
    std::tm utc{};
    if (!gmtime_r(&when, &utc) || utc.tm_mon < 0 || utc.tm_mon > 11)
        return {};
    // Two-digit year kept non-negative even for years before 1900, where C++ % can yield a
    // negative: 2026 gives 26, and -5 gives (-5 + 100) % 100 = 95.
    const int year = ((utc.tm_year + 1900) % 100 + 100) % 100;
    char text[128];
    const int n = std::snprintf(text, sizeof text, "%02d %s %02d %02d:%02d GMT", utc.tm_mday,
                                kMonthNames[utc.tm_mon], year, utc.tm_hour, utc.tm_min);
    // snprintf returns the length it wanted, so a value at or past the buffer size means the text
    // was cut and nothing is returned.
    if (n < 0 || n >= static_cast<int>(sizeof text))
        return {};
    return std::string(text, static_cast<std::size_t>(n));
}

bool EncodeSubject(std::string& subject)
{
    // Only a result of 1 counts as encoded; the text is then folded into words.
    if (EncodeHeaderWord(subject) != 1)
        return false;
    // Only words made here are cut: a typed text that looks like one goes out as typed.
    FoldEncodedWord(subject);
    return true;
}

int BuildHeader(CMailMessage& message, const std::string& mailer, int forSending,
                const CPlatform& platform)
{
    bool subjectEncoded = false;
    if (forSending) {
        // Saved first because EncodeSubject rewrites message.subject in place.
        message.typedSubject = message.subject;
        subjectEncoded = EncodeSubject(message.subject);
        if (EncodeHeaderWord(message.organization) == 1)
            FoldEncodedWord(message.organization);
    }
    // Display names go out as encoded words; the fields themselves keep what was typed.
    auto addresses = [forSending](const std::string& value) {
        return forSending ? EncodeAddressList(value) : value;
    };

    // Each call takes a fresh time, so the file block and the sent block may carry different
    // dates.
    message.date = platform.Now();
    std::string& h = message.headerText;
    h.clear();
    const bool modern = forSending && message.modernHeaders;
    h += "Date: " + (modern ? FormatRfc5322Date(message.date) : FormatHeaderDate(message.date)) + "\r\n";
    h += "From: " + addresses(message.from) + "\r\n";

    // The file keeps the To as typed; only the sent block computes it.
    message.toHeader = forSending ? ComputeToHeader(message, subjectEncoded) : message.to;
    h += "To: " + addresses(message.toHeader) + "\r\n";
    h += "Subject: " + message.subject + "\r\n";

    auto optional = [&h](const char* label, const std::string& value) {
        if (!value.empty())
            h.append(label).append(value).append("\r\n");
    };
    optional("Cc: ", addresses(message.cc));
    // Bcc goes only into the file block, never into the block that is sent.
    if (!forSending)
        optional("Bcc: ", message.bcc);
    optional("Organization: ", message.organization);
    optional("Reply-to: ", addresses(message.replyTo));
    optional("X-Confirm-Reading-To: ", addresses(message.readReceiptTo));
    optional("Return-receipt-to: ", addresses(message.returnReceiptTo));

    h += message.urgent ? "Priority: urgent\r\n" : "Priority: normal\r\n";
    h += "MIME-Version: 1.0\r\n";
    if (!message.attachments.empty())
        h += "Content-type: Multipart/Mixed; boundary=\"" + message.boundary + "\"\r\n";
    // The line that declares an HTML or Markdown body is the composer's, never sent.
    if (const std::string custom = forSending ? SentCustomHeaders(message.customHeaders) : message.customHeaders;
        !custom.empty()) {
        h += custom;
        // Custom text not ending in a newline gets CRLF so the next field starts its own line;
        // text ending in a bare "\n" is left as it is.
        if (custom.back() != '\n')
            h += "\r\n";
    }
    // The X-mailer field is written in both modes; for the file its value stays empty.
    h += "X-dazed: 1\r\nX-mailer: ";
    if (forSending)
        h += mailer;
    // Ends the X-mailer line, then adds the empty line that closes the block.
    h += "\r\n\r\n";
    return 1;
}
