// mime/submission.h: a message handed to the local mail system through its sendmail interface,
// composed from a submission record (recipients, subject, note text, files) rather than from a
// message definition.
//
// Header: Date (RFC 5322, UTC), To and Cc (folded lists; Bcc recipients never appear), Subject,
// MIME-Version. Body: the note text alone (US-ASCII 7bit, or quoted-printable when it holds bytes
// above 126, labelled UTF-8 or ISO-8859-1 as platform/charset.h tells) or, with files, a multipart/mixed message whose first part is that text
// and whose further parts are the core's base64 attachment parts. A body entity the caller
// composed (an HTML or Markdown body: multipart/alternative, perhaps within multipart/related)
// takes the note text's place, as the message's content or its first part. Header values cannot carry a
// line break of their own; 8-bit values become encoded words.
//
// The message is written with LF line ends, the convention of the sendmail interface.
#pragma once

#include <ctime>
#include <string>
#include <vector>

enum class CRecipientClass { To, Cc, Bcc };

struct CSubmissionRecipient {
    std::string displayName;   // may be empty
    std::string address;
    CRecipientClass recipientClass = CRecipientClass::To;
};

struct CSubmissionFile {
    std::string path;
    std::string shownName;     // the file name the recipient sees
};

struct CSubmission {
    std::vector<CSubmissionRecipient> recipients;
    std::string subject;
    std::string noteText;
    std::vector<CSubmissionFile> files;
    // Empty, or a MIME entity (header lines, the empty line, the body; CR LF line ends) sent in
    // the note text's place.
    std::string bodyEntity;
};

// A header value that stays on its line: CR and LF become blanks (a soft break inside an encoded
// word becomes the gap between two words), and a value with bytes above 126 becomes encoded words.
std::string SafeHeaderValue(std::string value);

// One mailbox of a To or Cc line: the address alone, or the display name (quoted when it holds
// specials, one encoded word when it holds bytes above 126) and the address in angle brackets.
std::string FormatMailbox(const CSubmissionRecipient& recipient);

enum class CComposeResult { Composed, AttachmentNotFound, AttachmentUnreadable, Failed };

// Writes the message to `outputPath` (created afresh).
CComposeResult ComposeSubmission(const CSubmission& submission, const std::string& outputPath,
                                 const std::string& tempFolder, std::time_t now);
