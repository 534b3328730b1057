/*
 * Stands in for a Simple MAPI provider in a shared library that exports the standard entry point
 * names plus QuilletMapiRecorder, which hands tests the single CRecorder. Each entry point copies
 * its arguments into a CRecordedCall appended to recorder.calls, then takes its return code from
 * its own result queue. Logon hands out session handles from nextSession. ResolveName allocates a
 * block that MAPIFreeBuffer frees and counts. With RECORDER_INCOMPLETE defined, MAPIFreeBuffer is
 * left out.
 */
#include "mapi_recorder.h"

#include <cstdlib>
#include <cstring>

// Unmangled, visible names so a loader can find each entry point by its plain name.
#define RECORDER_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// The one instance every entry point records into and the tests inspect through
// QuilletMapiRecorder.
CRecorder recorder;

// An empty queue means success, so a test queues only the codes up to the last failure it wants.
// For example, {success, unknown recipient} fails the second call only.
MapiUlong Next(std::deque<MapiUlong>& results)
{
    if (results.empty())
        return kMapiSuccess;
    MapiUlong result = results.front();
    results.pop_front();
    return result;
}

// Null becomes an empty string; whether it was null is recorded separately where a test needs it.
std::string Text(const char* text) { return text ? text : ""; }

}  // namespace

RECORDER_EXPORT CRecorder* QuilletMapiRecorder() { return &recorder; }

RECORDER_EXPORT MapiUlong MAPILogon(MapiHandle window, char* profile, char* password, MapiUlong flags,
                                    MapiUlong reserved, MapiHandle* session)
{
    CRecordedCall call;
    call.entry = "MAPILogon";
    call.window = window;
    call.flags = flags;
    call.reserved = reserved;
    call.profileNull = profile == nullptr;
    call.passwordNull = password == nullptr;
    call.profile = Text(profile);
    call.password = Text(password);
    recorder.calls.push_back(call);
    MapiUlong result = Next(recorder.logonResults);
    *session = result == kMapiSuccess ? recorder.nextSession++ : 0;
    return result;
}

RECORDER_EXPORT MapiUlong MAPILogoff(MapiHandle session, MapiHandle window, MapiUlong flags, MapiUlong reserved)
{
    CRecordedCall call;
    call.entry = "MAPILogoff";
    call.session = session;
    call.window = window;
    call.flags = flags;
    call.reserved = reserved;
    recorder.calls.push_back(call);
    return Next(recorder.logoffResults);
}

RECORDER_EXPORT MapiUlong MAPISendMail(MapiHandle session, MapiHandle window, MapiMessage* message, MapiUlong flags,
                                       MapiUlong reserved)
{
    CRecordedCall call;
    call.entry = "MAPISendMail";
    call.session = session;
    call.window = window;
    call.flags = flags;
    call.reserved = reserved;
    // True only when every message field the sender should leave empty is zero or null.
    call.otherFieldsZero = message->ulReserved == 0 && !message->lpszMessageType && !message->lpszDateReceived &&
                           !message->lpszConversationID && message->flFlags == 0 && !message->lpOriginator;
    call.subject = Text(message->lpszSubject);
    call.noteText = Text(message->lpszNoteText);
    call.recipientCount = message->nRecipCount;
    call.recipientsNull = message->lpRecips == nullptr;
    call.fileCount = message->nFileCount;
    call.filesNull = message->lpFiles == nullptr;
    // A null array records no entries whatever the count says; the count itself is kept in
    // recipientCount.
    for (MapiUlong i = 0; message->lpRecips && i < message->nRecipCount; ++i) {
        const MapiRecipDesc& r = message->lpRecips[i];
        call.recipients.push_back({r.ulReserved, r.ulRecipClass, Text(r.lpszName), r.lpszAddress == nullptr,
                                   r.ulEIDSize, r.lpEntryID == nullptr});
    }
    for (MapiUlong i = 0; message->lpFiles && i < message->nFileCount; ++i) {
        const MapiFileDesc& f = message->lpFiles[i];
        call.files.push_back({f.ulReserved, f.flFlags, f.nPosition, Text(f.lpszPathName), Text(f.lpszFileName),
                              f.lpFileType == nullptr});
    }
    recorder.calls.push_back(call);
    return Next(recorder.sendResults);
}

RECORDER_EXPORT MapiUlong MAPIResolveName(MapiHandle session, MapiHandle window, char* name, MapiUlong flags,
                                          MapiUlong reserved, MapiRecipDesc** recipient)
{
    CRecordedCall call;
    call.entry = "MAPIResolveName";
    call.session = session;
    call.window = window;
    call.flags = flags;
    call.reserved = reserved;
    call.name = Text(name);
    recorder.calls.push_back(call);
    MapiUlong result = Next(recorder.resolveResults);
    // On failure nothing is allocated and *recipient is left as the caller set it.
    if (result != kMapiSuccess)
        return result;
    std::string resolved = "Resolved " + call.name;
    // One zeroed block holds the record followed by its name, so a single free releases both, and
    // the fields not set below stay zero.
    auto* block = static_cast<char*>(std::calloc(1, sizeof(MapiRecipDesc) + resolved.size() + 1));
    auto* record = reinterpret_cast<MapiRecipDesc*>(block);
    record->ulRecipClass = kMapiTo;
    record->lpszName = block + sizeof(MapiRecipDesc);
    std::memcpy(record->lpszName, resolved.c_str(), resolved.size() + 1);
    *recipient = record;
    return kMapiSuccess;
}

#ifndef RECORDER_INCOMPLETE
RECORDER_EXPORT MapiUlong MAPIFreeBuffer(void* buffer)
{
    // Counted so tests can match frees against successful resolves.
    ++recorder.freed;
    std::free(buffer);
    return kMapiSuccess;
}
#endif
