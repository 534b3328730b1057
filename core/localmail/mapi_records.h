// localmail/mapi_records.h: the Simple MAPI interface as published: the three records of a
// submission, the flag and result values, and the five entry points, written from the public
// reference of Simple MAPI (ANSI variant).
//
// Shared by the mailer (the caller) and the provider library in mapi/ (the callee), which must
// agree on every byte. The published ULONG is 32 bits wide on every platform that has Simple
// MAPI, handles and window parameters are pointer-sized (ULONG_PTR), and every text is a
// NUL-terminated byte string.
#pragma once

#include <cstdint>

using MapiUlong = std::uint32_t;      // ULONG, FLAGS
using MapiHandle = std::uintptr_t;    // LHANDLE, ULONG_PTR

extern "C" {

struct MapiRecipDesc {
    MapiUlong ulReserved;
    MapiUlong ulRecipClass;     // kMapiOrig, kMapiTo, kMapiCc, kMapiBcc
    char* lpszName;             // display name
    char* lpszAddress;          // "type:address", optional
    MapiUlong ulEIDSize;
    void* lpEntryID;
};

struct MapiFileDesc {
    MapiUlong ulReserved;
    MapiUlong flFlags;
    MapiUlong nPosition;        // 0xFFFFFFFF: no position in the note text
    char* lpszPathName;         // the file to attach
    char* lpszFileName;         // the name the recipient sees; empty or null: from lpszPathName
    void* lpFileType;
};

struct MapiMessage {
    MapiUlong ulReserved;
    char* lpszSubject;
    char* lpszNoteText;
    char* lpszMessageType;
    char* lpszDateReceived;
    char* lpszConversationID;
    MapiUlong flFlags;
    MapiRecipDesc* lpOriginator;
    MapiUlong nRecipCount;
    MapiRecipDesc* lpRecips;
    MapiUlong nFileCount;
    MapiFileDesc* lpFiles;
};

using MapiLogonEntry = MapiUlong (*)(MapiHandle uiParam, char* profileName, char* password, MapiUlong flags,
                                     MapiUlong reserved, MapiHandle* session);
using MapiLogoffEntry = MapiUlong (*)(MapiHandle session, MapiHandle uiParam, MapiUlong flags, MapiUlong reserved);
using MapiSendMailEntry = MapiUlong (*)(MapiHandle session, MapiHandle uiParam, MapiMessage* message,
                                        MapiUlong flags, MapiUlong reserved);
using MapiResolveNameEntry = MapiUlong (*)(MapiHandle session, MapiHandle uiParam, char* name, MapiUlong flags,
                                           MapiUlong reserved, MapiRecipDesc** recipient);
using MapiFreeBufferEntry = MapiUlong (*)(void* buffer);

}  // extern "C"

inline constexpr const char* kMapiLibraryName = "MAPI32.DLL";
inline constexpr const char* kMapiLogonName = "MAPILogon";
inline constexpr const char* kMapiLogoffName = "MAPILogoff";
inline constexpr const char* kMapiSendMailName = "MAPISendMail";
inline constexpr const char* kMapiResolveNameName = "MAPIResolveName";
inline constexpr const char* kMapiFreeBufferName = "MAPIFreeBuffer";
// Our own provider's addition, looked up when present: why the last MAPISendMail failed.
inline constexpr const char* kMapiDiagnosticName = "QuilletMapiLastDiagnostic";
using MapiDiagnosticEntry = const char* (*)();
// Our own provider's addition, looked up when present: MAPISendMail with the note text's place
// taken by `entity`, a MIME entity composed by the caller (its header lines, the empty line, its
// body, CR LF line ends), sent as it stands: an HTML or Markdown body and its images.
inline constexpr const char* kMapiSendEntityName = "QuilletMapiSendMailEntity";
using MapiSendEntityEntry = MapiUlong (*)(MapiHandle session, MapiHandle uiParam, MapiMessage* message,
                                          const char* entity, MapiUlong flags, MapiUlong reserved);

// Recipient classes.
inline constexpr MapiUlong kMapiOrig = 0;
inline constexpr MapiUlong kMapiTo = 1;
inline constexpr MapiUlong kMapiCc = 2;
inline constexpr MapiUlong kMapiBcc = 3;

// Flags.
inline constexpr MapiUlong kMapiLogonUi = 0x1;
inline constexpr MapiUlong kMapiNewSession = 0x2;
inline constexpr MapiUlong kMapiDialog = 0x8;

inline constexpr MapiUlong kMapiNoPosition = 0xFFFFFFFF;

// Results.
inline constexpr MapiUlong kMapiSuccess = 0;
inline constexpr MapiUlong kMapiUserAbort = 1;
inline constexpr MapiUlong kMapiFailure = 2;
inline constexpr MapiUlong kMapiLogonFailure = 3;
inline constexpr MapiUlong kMapiInsufficientMemory = 5;
inline constexpr MapiUlong kMapiAttachmentNotFound = 11;
inline constexpr MapiUlong kMapiAttachmentOpenFailure = 12;
inline constexpr MapiUlong kMapiUnknownRecipient = 14;
inline constexpr MapiUlong kMapiBadRecipType = 15;
inline constexpr MapiUlong kMapiInvalidMessage = 17;
inline constexpr MapiUlong kMapiInvalidSession = 19;
inline constexpr MapiUlong kMapiInvalidRecips = 25;
inline constexpr MapiUlong kMapiNotSupported = 26;
