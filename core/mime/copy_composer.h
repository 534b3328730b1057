// mime/copy_composer.h: one copy of a message as every destination gets it: the header block
// and the text part, the base64 attachment parts (encoded once a run, or once a copy when the
// attachment paths are personalized), and the closing of a multipart body.
//
// A copy's DATA section is Head().header + Head().textPart + the parts file + Closing() + CR LF.
// Nothing here is dot-stuffed: that belongs to the SMTP wire.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "message/mail_message.h"
#include "platform/platform.h"
#include "platform/user_interface.h"

// What opens the body of a multipart message, up to its first boundary.
inline constexpr const char* kMultipartPreamble = "This is a multi-part message in MIME format.\r\n\r\n--";

struct CComposedHead {
    // The header block, ended by its empty line: the message's own, or a personalized copy's.
    std::string_view Header() const { return stored ? std::string_view(*stored) : std::string_view(personal); }

    const std::string* stored = nullptr;
    std::string personal;
    std::string textPart;   // the body (quoted-printable when needed), within its part labels
};

// `message` as BuildHeader made it for sending, its body ending in CR LF; `row` the recipient of
// a personalized copy (its To line is filled in, an 8-bit display name as an encoded word), -1
// otherwise; `text` the copy's body, before encoding. The quoted-printable labels (charset UTF-8
// or ISO-8859-1, platform/charset.h) go into a plain message's header block (for a copy that is
// not personalized, into message.headerText itself, once: it is the header the run sends), or
// label the text part of a multipart one; custom header lines keep them out of the header block
// only when they carry a Content-Type or Content-Transfer-Encoding line of their own. With
// message.modernHeaders every copy gets a header of its own with a new Message-ID after the Date
// line, and a personalized copy's Subject and custom header lines get its row filled in (values
// as typed). Whatever it says, a personalized copy's List-Unsubscribe field is filled from its
// row, each value percent-encoded (UTF-8) as it stands inside a link.
CComposedHead ComposeHead(CMailMessage& message, int row, std::string text);
// The same for a recipient given with its row (null: a copy that is not personalized), so the
// message need not hold its table. With message.unsubscribeKey and a run tag, a personalized
// copy's mailto unsubscribe links carry its signed request (mime/unsubscribe_token.h), for
// `copyNumber`, the copy's number in the run from 1 (0: none).
CComposedHead ComposeHead(CMailMessage& message, const CRecipient* recipient, std::string text, int copyNumber = 0);

// The Subject of a copy: with message.modernHeaders, a personalized copy's (`recipient` not null)
// is message.typedSubject with its row filled in, encoded as BuildHeader encodes any subject;
// otherwise message.subject as BuildHeader left it.
std::string CopySubject(const CMailMessage& message, const CRecipient* recipient);

// Signs the copy with message.signer when it has one that signs its sender: the signature
// field goes first in the copy's own header. The body signed is head.textPart, the parts in
// `partsPath` (empty: none) and the closing, as every destination writes them. False with
// `failure` when the copy cannot be signed (its parts cannot be read): it must not go out.
// `sharedBodyHash` (null: the copy's body is its own) is kept by a run whose copies all have
// the same body: the body is read for the first copy alone.
bool SignCopy(const CMailMessage& message, CComposedHead& head, const std::string& partsPath, std::string& failure,
              std::string* sharedBodyHash = nullptr);

// What follows the attachment parts: "--" and a line end after the last boundary, or nothing
// when there are no attachments.
inline std::string_view CopyClosing(bool withAttachments) { return withAttachments ? "--\r\n" : ""; }

// The encoded attachment parts of a run, in a temporary file of the run's own, removed with it.
class CAttachmentParts {
public:
    CAttachmentParts(const CMailMessage& message, std::FILE* logFile, CUserInterface& ui, const CPlatform& platform);
    ~CAttachmentParts();
    CAttachmentParts(const CAttachmentParts&) = delete;
    CAttachmentParts& operator=(const CAttachmentParts&) = delete;

    // Makes the file when the message has attachments; Failure() says when it cannot be had.
    void Open();
    bool Empty() const { return path.empty(); }
    // True when a table column names an attachment path, so each copy has files of its own.
    bool Personal() const { return personal; }
    // Empty, or why the file cannot be had.
    const std::string& Failure() const { return failure; }

    // Encodes the parts of `paths` (the stored ones, or a copy's with its row filled in). Empty,
    // or the text of a failure to write the file: a part that cannot be read is left out (the
    // user was asked about a missing file), one that cannot be written is not.
    std::string Encode(const std::vector<std::string>& paths);
    std::uint64_t Size() const;
    const std::string& Path() const { return path; }

private:
    const CMailMessage& message;
    std::FILE* logFile;
    CUserInterface& ui;
    const CPlatform& platform;
    std::string path;
    std::string failure;
    bool personal = false;
};
