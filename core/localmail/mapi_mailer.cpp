/*
 * Loads a Simple MAPI provider library with dlopen, looks up its entry points, and wraps logon,
 * logoff, name resolution and sending, keeping the session handle and the last result code in the
 * mailer. The constructor loads; Logon is optional, as SendMail asks the provider for its own
 * logon UI when no session is open. The destructor logs off before unloading, since logging off
 * needs the library's entry point. SendMail builds flat records whose string pointers point into
 * the message's own strings.
 */
#include "localmail/mapi_mailer.h"

#include <dlfcn.h>

#include <array>
#include <utility>

#include "platform/files.h"

namespace {

bool IsTrimmed(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace

// For "a@x, ;b@y" the pieces are "a@x", " " and "b@y"; the blank middle piece trims to nothing and
// is skipped.
int CMapiMessage::AddRecipientList(const std::string& text, int recipientClass)
{
    std::vector<std::string>* list = recipientClass == 0   ? &toList
                                     : recipientClass == 1 ? &ccList
                                     : recipientClass == 2 ? &bccList
                                                           : nullptr;
    if (!list)
        return 1;
    std::size_t start = 0;
    // Using <= lets the piece after the last separator, or the whole text when there is none, be
    // read; an empty text makes one empty pass and stops with start at 1.
    while (start <= text.size()) {
        std::size_t end = text.find_first_of(",;", start);
        if (end == std::string::npos)
            end = text.size();
        std::size_t first = start, last = end;
        while (first < last && IsTrimmed(text[first]))
            ++first;
        while (last > first && IsTrimmed(text[last - 1]))
            --last;
        if (last > first)
            list->push_back(text.substr(first, last - first));
        start = end + 1;
    }
    return 1;
}

std::string CMapiMailer::DefaultFolder() { return ExecutableFolder(); }

CMapiMailer::CMapiMailer(std::string folder) : folder(std::move(folder)) { Load(); }

CMapiMailer::~CMapiMailer()
{
    Logoff();
    Unload();
}

int CMapiMailer::Load()
{
    // Already loaded: the current library and entry points stay as they are.
    if (library)
        return 1;
    // Beside the executable first, as the mail system's own library would be found there first;
    // then where an installation puts the program's own (QUILLET_PROVIDER_DIR, relative to the
    // executable's folder); then wherever the system's library search finds one.
    std::string path;
    if (!folder.empty()) {
        for (const std::string& candidate : {folder + "/" + kMapiLibraryName,
                                             folder + "/" QUILLET_PROVIDER_DIR "/" + kMapiLibraryName}) {
            if (GetFileStatus(candidate).exists) {
                path = candidate;
                break;
            }
        }
    }
    // A bare name leaves the search to dlopen; RTLD_NOW resolves all symbols now, so an
    // unresolvable dependency fails here, and RTLD_LOCAL keeps them from binding libraries loaded
    // later.
    library = dlopen(path.empty() ? kMapiLibraryName : path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!library)
        return 0;
    logonEntry = reinterpret_cast<MapiLogonEntry>(dlsym(library, kMapiLogonName));
    logoffEntry = reinterpret_cast<MapiLogoffEntry>(dlsym(library, kMapiLogoffName));
    sendMailEntry = reinterpret_cast<MapiSendMailEntry>(dlsym(library, kMapiSendMailName));
    resolveNameEntry = reinterpret_cast<MapiResolveNameEntry>(dlsym(library, kMapiResolveNameName));
    freeBufferEntry = reinterpret_cast<MapiFreeBufferEntry>(dlsym(library, kMapiFreeBufferName));
    diagnosticEntry = reinterpret_cast<MapiDiagnosticEntry>(dlsym(library, kMapiDiagnosticName));
    sendEntityEntry = reinterpret_cast<MapiSendEntityEntry>(dlsym(library, kMapiSendEntityName));
    // The diagnostic and body-entity entries are optional and left out of this check; a null one
    // only disables its feature.
    if (!logonEntry || !logoffEntry || !sendMailEntry || !resolveNameEntry || !freeBufferEntry) {
        Unload();
        return 0;
    }
    return 1;
}

void CMapiMailer::Unload()
{
    if (!library)
        return;
    // Every entry pointer points into the closed library, so each is cleared with it.
    dlclose(library);
    library = nullptr;
    logonEntry = nullptr;
    logoffEntry = nullptr;
    sendMailEntry = nullptr;
    resolveNameEntry = nullptr;
    freeBufferEntry = nullptr;
    diagnosticEntry = nullptr;
    sendEntityEntry = nullptr;
}

std::string CMapiMailer::LastDiagnostic() const
{
    const char* text = diagnosticEntry ? diagnosticEntry() : nullptr;
    return text ? text : "";
}

int CMapiMailer::Logon(const std::string& profile, const std::string& password, MapiHandle parent)
{
    // Any open session ends first, so a mailer holds at most one.
    Logoff();
    if (!logonEntry) {
        lastError = kMapiFailure;
        return 0;
    }
    // The entry takes writable char pointers, so it gets copies, not the caller's strings.
    std::string profileCopy = profile, passwordCopy = password;
    char* profileArgument = nullptr;
    char* passwordArgument = nullptr;
    MapiHandle window = 0;
    MapiUlong flags = kMapiNewSession;
    // With a profile, no window and no UI; without one, the provider may show its logon dialog,
    // but only when a window can own it.
    if (!profile.empty()) {
        profileArgument = profileCopy.data();
        passwordArgument = passwordCopy.data();
    } else {
        window = parent ? parent : mainWindow;
        if (window)
            flags |= kMapiLogonUi;
    }
    MapiUlong result = logonEntry(window, profileArgument, passwordArgument, flags, 0, &session);
    if (result == kMapiSuccess) {
        lastError = 0;
        return 1;
    }
    session = 0;
    // The user's cancel is final: no retry, and lastError keeps its earlier value.
    if (result == kMapiUserAbort)
        return 0;
    // The retry passes no profile, password or flags, not even the new-session flag, leaving the
    // choice of session to the provider.
    result = logonEntry(window, nullptr, nullptr, 0, 0, &session);
    if (result == kMapiSuccess) {
        lastError = 0;
        return 1;
    }
    session = 0;
    // The code kept is the retry's, not the first attempt's.
    lastError = result;
    return 0;
}

int CMapiMailer::Logoff()
{
    if (session == 0)
        return 0;
    // Without the library there is nothing to call; the session went with it.
    lastError = logoffEntry ? logoffEntry(session, 0, 0, 0) : kMapiSuccess;
    session = 0;
    return 1;
}

// The out pointer is cleared first, so every failure leaves it null, including the one without an
// entry point.
int CMapiMailer::ResolveName(const std::string& name, MapiRecipDesc** recipient)
{
    *recipient = nullptr;
    if (!resolveNameEntry) {
        lastError = kMapiFailure;
        return 0;
    }
    std::string nameCopy = name;
    MapiUlong result = resolveNameEntry(session, 0, nameCopy.data(), 0, 0, recipient);
    if (result != kMapiSuccess) {
        lastError = result;
        *recipient = nullptr;
        return 0;
    }
    return 1;
}

namespace {

// The message's recipient lists with the class each gives its entries.
struct CClassList {
    std::vector<std::string>* list;
    MapiUlong recipientClass;
};

std::array<CClassList, 3> ClassLists(CMapiMessage& message)
{
    // This order fixes the order of recipients in the sent record.
    return {{{&message.toList, kMapiTo}, {&message.ccList, kMapiCc}, {&message.bccList, kMapiBcc}}};
}

// The published records of the message's recipients and files; they point into its own texts.
std::vector<MapiRecipDesc> RecipientRecords(CMapiMessage& message)
{
    std::vector<MapiRecipDesc> recipients;
    recipients.reserve(message.toList.size() + message.ccList.size() + message.bccList.size());
    for (const CClassList& entry : ClassLists(message))
        for (std::string& name : *entry.list)
            recipients.push_back(MapiRecipDesc{0, entry.recipientClass, name.data(), nullptr, 0, nullptr});
    return recipients;
}

std::vector<MapiFileDesc> FileRecords(CMapiMessage& message)
{
    std::vector<MapiFileDesc> files;
    files.reserve(message.filePaths.size());
    for (std::size_t i = 0; i < message.filePaths.size(); ++i) {
        std::string& path = message.filePaths[i];
        // A title list shorter than the paths gives the rest their paths, never a read past its end.
        std::string& shown = i < message.fileTitles.size() ? message.fileTitles[i] : path;
        // kMapiNoPosition gives the file no place in the note text.
        files.push_back(MapiFileDesc{0, 0, kMapiNoPosition, path.data(), shown.data(), nullptr});
    }
    return files;
}

}  // namespace

void CMapiMailer::ResolveNames(CMapiMessage& message)
{
    for (const CClassList& entry : ClassLists(message)) {
        for (std::string& name : *entry.list) {
            MapiRecipDesc* resolved = nullptr;
            // A name that does not resolve is kept as written; its failure code in lastError is
            // overwritten by the send.
            if (!ResolveName(name, &resolved))
                continue;
            if (resolved->lpszName)
                name = resolved->lpszName;
            // The resolved name is copied out before the provider's buffer is freed.
            freeBufferEntry(resolved);
        }
    }
}

int CMapiMailer::SendMail(CMapiMessage& message, int resolve, int dialog, MapiHandle parent)
{
    if (!sendMailEntry) {
        lastError = kMapiFailure;
        return 0;
    }
    if (!message.bodyEntity.empty() && !sendEntityEntry) {
        lastError = kMapiNotSupported;
        return 0;
    }
    if (resolve)
        ResolveNames(message);
    // Built after resolving: the records point into the list entries themselves.
    std::vector<MapiRecipDesc> recipients = RecipientRecords(message);
    std::vector<MapiFileDesc> files = FileRecords(message);

    MapiMessage record{};
    record.lpszSubject = message.subject.data();
    record.lpszNoteText = message.noteText.data();
    record.nRecipCount = static_cast<MapiUlong>(recipients.size());
    // Empty arrays go as null pointers with count 0.
    record.lpRecips = recipients.empty() ? nullptr : recipients.data();
    record.nFileCount = static_cast<MapiUlong>(files.size());
    record.lpFiles = files.empty() ? nullptr : files.data();

    // Without a session, the logon UI flag lets the provider log on by itself during the send.
    MapiUlong flags = IsLoggedOn() ? 0 : kMapiLogonUi;
    MapiHandle window = 0;
    if (dialog) {
        flags |= kMapiDialog;
        window = parent ? parent : mainWindow;
    }
    // lastError takes the call's result whatever it is; the 1/0 return comes from comparing it
    // with success.
    lastError = message.bodyEntity.empty()
                    ? sendMailEntry(session, window, &record, flags, 0)
                    : sendEntityEntry(session, window, &record, message.bodyEntity.c_str(), flags, 0);
    return lastError == kMapiSuccess ? 1 : 0;
}
