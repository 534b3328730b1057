// mime/header_block.h: the top-level header block of a message, for its file (forSending 0) or
// for transmission (forSending 1).
//
// The block, every line ending in CRLF: Date, From, To, Subject, Cc, Bcc (file only),
// Organization, Reply-to, X-Confirm-Reading-To, Return-receipt-to, Priority, "MIME-Version: 1.0"
// (exactly once: the delivery loop inserts the quoted-printable text labels after it), the
// multipart Content-type line when there are attachments, the custom header lines, "X-dazed: 1",
// "X-mailer: " + mailer (empty for the file), and the empty line that closes the block. Empty
// optional fields give no line; Subject is always written.
#pragma once

#include <ctime>
#include <string>

#include "message/mail_message.h"
#include "platform/platform.h"

// Stands in the To line of a personalized block until each copy replaces it.
inline constexpr const char* toHeaderMarker = "TO4765#@%$$R&~:\"';()";

// Fills headerText, toHeader and date (platform.Now()); when sending, typedSubject keeps the
// subject as it was, and subject and organization become encoded words if they hold bytes above 126 (a long one folded into several words, as a
// soft break would end the field), and 8-bit display names in the address fields (From, To, Cc,
// Reply-to, the receipt fields) become encoded words in the block while the fields keep their
// text. With message.modernHeaders the Date line is RFC 5322's (FormatRfc5322Date). The To value
// when sending: the marker for a recipient table with data rows, the one recipient formatted, the
// stored To, or else the subject (right-trimmed in place; the message file's name when the
// subject was encoded) with the From address in angle brackets. Returns 1.
int BuildHeader(CMailMessage& message, const std::string& mailer, int forSending,
                const CPlatform& platform = SystemPlatform());

// A subject as it goes out: encoded words when it holds a byte above 126, a long one folded into
// several words. True when it was encoded.
bool EncodeSubject(std::string& subject);

// The Date line's text for `when`: "%d %b %y %H:%M GMT" in UTC with English month names whatever
// the locale, e.g. "07 Dec 26 10:33 GMT"; empty when the time cannot be converted.
std::string FormatHeaderDate(std::time_t when);

// "Sun, 06 Nov 1994 08:49:37 +0000" whatever the locale; empty when the time cannot be converted.
std::string FormatRfc5322Date(std::time_t when);
