// mapi/provider.cpp: the five Simple MAPI entry points of the provider library "MAPI32.DLL".
//
// A session is a token: logging on succeeds when the sendmail command can be run, and a session
// of 0 in MAPISendMail or MAPIResolveName logs on for the one call. A recipient is taken from its
// address ("SMTP:" prefix optional) or, without one, from its name, which must then hold an
// address ("Ann <ann@example.com>" or a bare address); a recipient without any address is
// unknown, since there is no address book to look names up in. The envelope lists each address
// once, in To, Cc, Bcc order. There is no user interface: MAPI_DIALOG is not supported.
//
// Used result codes: SUCCESS_SUCCESS, MAPI_E_FAILURE (bad arguments, the mail system refused or
// could not be run), MAPI_E_LOGON_FAILURE (no sendmail command), MAPI_E_INVALID_SESSION,
// MAPI_E_INVALID_RECIPS (no recipient), MAPI_E_BAD_RECIPTYPE, MAPI_E_UNKNOWN_RECIPIENT,
// MAPI_E_ATTACHMENT_NOT_FOUND, MAPI_E_ATTACHMENT_OPEN_FAILURE, MAPI_E_INSUFFICIENT_MEMORY,
// MAPI_E_NOT_SUPPORTED.
//
// Beyond Simple MAPI, QuilletMapiSendMailEntity takes a body the caller composed itself (an HTML
// or Markdown body with its images), sent as the message's content, or its first part when files
// are attached, in place of the note text.
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <set>
#include <unistd.h>

#include "mail_command.h"
#include "mime/submission.h"
#include "platform/platform.h"
#include "recipients/recipients.h"
#include "localmail/mapi_records.h"

#define QUILLET_MAPI_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// Why the last submission of this thread failed, for QuilletMapiLastDiagnostic.
thread_local std::string lastDiagnostic;

std::mutex sessionsLock;
std::set<MapiHandle> sessions;
MapiHandle lastSession = 0x51000;

bool IsLive(MapiHandle session)
{
    std::lock_guard<std::mutex> guard(sessionsLock);
    return sessions.count(session) != 0;
}

// 0 when the session may be used; a session of 0 stands for a logon of this call alone.
MapiUlong CheckSession(MapiHandle session)
{
    if (session != 0)
        return IsLive(session) ? kMapiSuccess : kMapiInvalidSession;
    return MailCommandAvailable(MailCommand()) ? kMapiSuccess : kMapiLogonFailure;
}

std::string Text(const char* text) { return text ? text : ""; }

std::string WithoutLineBreaks(std::string text)
{
    for (char& c : text)
        if (c == '\r' || c == '\n')
            c = ' ';
    return text;
}

// The recipient a record stands for; false when it names no usable address.
bool TakeRecipient(const MapiRecipDesc& record, CSubmissionRecipient& recipient)
{
    std::string name = Text(record.lpszName);
    std::string address = Text(record.lpszAddress);
    if (address.size() >= 5 && strncasecmp(address.c_str(), "SMTP:", 5) == 0)
        address.erase(0, 5);

    std::string display = name, nameAddress;
    const bool nameHoldsAddress = ParseAddress(display, nameAddress) == 1;
    if (!address.empty()) {
        std::string entry = address;
        if (!ParseAddress(entry, recipient.address))
            return false;
        recipient.displayName = WithoutLineBreaks(nameHoldsAddress ? display : name);
    } else {
        if (!nameHoldsAddress)
            return false;
        recipient.address = nameAddress;
        recipient.displayName = display;
    }
    recipient.recipientClass = record.ulRecipClass == kMapiCc    ? CRecipientClass::Cc
                               : record.ulRecipClass == kMapiBcc ? CRecipientClass::Bcc
                                                                 : CRecipientClass::To;
    return true;
}

MapiUlong ResultCode(CComposeResult result)
{
    switch (result) {
    case CComposeResult::Composed: return kMapiSuccess;
    case CComposeResult::AttachmentNotFound: return kMapiAttachmentNotFound;
    case CComposeResult::AttachmentUnreadable: return kMapiAttachmentOpenFailure;
    case CComposeResult::Failed: break;
    }
    return kMapiFailure;
}

}  // namespace

QUILLET_MAPI_EXPORT MapiUlong MAPILogon(MapiHandle, char*, char*, MapiUlong, MapiUlong, MapiHandle* session)
{
    if (!session)
        return kMapiFailure;
    *session = 0;
    if (!MailCommandAvailable(MailCommand()))
        return kMapiLogonFailure;
    std::lock_guard<std::mutex> guard(sessionsLock);
    *session = ++lastSession;
    sessions.insert(*session);
    return kMapiSuccess;
}

QUILLET_MAPI_EXPORT MapiUlong MAPILogoff(MapiHandle session, MapiHandle, MapiUlong, MapiUlong)
{
    std::lock_guard<std::mutex> guard(sessionsLock);
    return sessions.erase(session) ? kMapiSuccess : kMapiInvalidSession;
}

QUILLET_MAPI_EXPORT MapiUlong MAPIResolveName(MapiHandle session, MapiHandle, char* name, MapiUlong flags, MapiUlong,
                                              MapiRecipDesc** recipient)
{
    if (!recipient)
        return kMapiFailure;
    *recipient = nullptr;
    if (flags & kMapiDialog)
        return kMapiNotSupported;
    if (MapiUlong checked = CheckSession(session); checked != kMapiSuccess)
        return checked;
    MapiRecipDesc record{};
    record.lpszName = name;
    CSubmissionRecipient found;
    if (!name || !TakeRecipient(record, found))
        return kMapiUnknownRecipient;

    // One block for the record and its texts, so that MAPIFreeBuffer releases it whole.
    std::string shown = found.displayName.empty() ? found.address : found.displayName + " <" + found.address + ">";
    std::string address = "SMTP:" + found.address;
    std::size_t size = sizeof(MapiRecipDesc) + shown.size() + 1 + address.size() + 1;
    auto* block = static_cast<char*>(std::calloc(1, size));
    if (!block)
        return kMapiInsufficientMemory;
    auto* result = reinterpret_cast<MapiRecipDesc*>(block);
    char* texts = block + sizeof(MapiRecipDesc);
    std::memcpy(texts, shown.c_str(), shown.size() + 1);
    std::memcpy(texts + shown.size() + 1, address.c_str(), address.size() + 1);
    result->ulRecipClass = kMapiTo;
    result->lpszName = texts;
    result->lpszAddress = texts + shown.size() + 1;
    *recipient = result;
    return kMapiSuccess;
}

// Beyond Simple MAPI: why this thread's last MAPISendMail failed, in one line (what the mail
// command wrote on its standard error); empty when it did not fail or nothing is known. Valid
// until the thread's next MAPISendMail.
QUILLET_MAPI_EXPORT const char* QuilletMapiLastDiagnostic() { return lastDiagnostic.c_str(); }

QUILLET_MAPI_EXPORT MapiUlong MAPIFreeBuffer(void* buffer)
{
    std::free(buffer);
    return kMapiSuccess;
}

namespace {

// MAPISendMail, with the note text's place taken by `entity` when it is not null.
MapiUlong SendMail(MapiHandle session, MapiMessage* message, MapiUlong flags, const char* entity)
{
    lastDiagnostic.clear();
    if (!message)
        return kMapiFailure;
    if (flags & kMapiDialog)
        return kMapiNotSupported;
    if (MapiUlong checked = CheckSession(session); checked != kMapiSuccess)
        return checked;
    if (message->nRecipCount == 0 || !message->lpRecips)
        return kMapiInvalidRecips;
    if (message->nFileCount > 0 && !message->lpFiles)
        return kMapiFailure;

    CSubmission submission;
    std::vector<std::string> envelope;
    // The envelope follows the class order whatever the order of the records.
    for (MapiUlong recipientClass : {kMapiTo, kMapiCc, kMapiBcc}) {
        for (MapiUlong i = 0; i < message->nRecipCount; ++i) {
            const MapiRecipDesc& record = message->lpRecips[i];
            if (record.ulRecipClass < kMapiTo || record.ulRecipClass > kMapiBcc)
                return kMapiBadRecipType;
            if (record.ulRecipClass != recipientClass)
                continue;
            CSubmissionRecipient recipient;
            if (!TakeRecipient(record, recipient))
                return kMapiUnknownRecipient;
            AddUniqueAddress(envelope, recipient.address);
            submission.recipients.push_back(std::move(recipient));
        }
    }
    for (MapiUlong i = 0; i < message->nFileCount; ++i) {
        const MapiFileDesc& record = message->lpFiles[i];
        std::string path = Text(record.lpszPathName);
        if (path.empty())
            return kMapiAttachmentNotFound;
        std::string shown = Text(record.lpszFileName);
        submission.files.push_back({path, shown.empty() ? path : shown});
    }
    submission.subject = Text(message->lpszSubject);
    submission.noteText = Text(message->lpszNoteText);
    if (entity)
        submission.bodyEntity = entity;

    const std::string tempFolder = SystemPlatform().TempFolder();
    std::string messagePath = tempFolder + "/quillet-mapi-XXXXXX";
    int fd = mkstemp(messagePath.data());
    if (fd < 0)
        return kMapiFailure;
    close(fd);
    MapiUlong result = ResultCode(ComposeSubmission(submission, messagePath, tempFolder, std::time(nullptr)));
    if (result == kMapiSuccess && !RunMailCommand(MailCommand(), envelope, messagePath, lastDiagnostic))
        result = kMapiFailure;
    unlink(messagePath.c_str());
    return result;
}

}  // namespace

QUILLET_MAPI_EXPORT MapiUlong MAPISendMail(MapiHandle session, MapiHandle, MapiMessage* message, MapiUlong flags,
                                           MapiUlong)
{
    return SendMail(session, message, flags, nullptr);
}

// Beyond Simple MAPI: MAPISendMail with a body the caller composed (an HTML or Markdown body with
// its images), a MIME entity with CR LF line ends that goes out in the note text's place.
QUILLET_MAPI_EXPORT MapiUlong QuilletMapiSendMailEntity(MapiHandle session, MapiHandle, MapiMessage* message,
                                                        const char* entity, MapiUlong flags, MapiUlong)
{
    if (!entity || !*entity) {
        lastDiagnostic.clear();
        return kMapiFailure;
    }
    return SendMail(session, message, flags, entity);
}
