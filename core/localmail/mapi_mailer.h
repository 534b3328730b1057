// localmail/mapi_mailer.h: sending through the local mail system's Simple MAPI provider.
//
// CMapiMailer loads the provider library "MAPI32.DLL" at run time (from its folder, by default
// the executable's, then along the dynamic linker's library path), fetches the five entry points
// and wraps them: Logon (with one retry without profile, password or flags when the mail system
// refuses for any reason but the user's cancel), Logoff, ResolveName and SendMail. A library
// that is missing or lacks one of the entry points is not kept: the mailer stays unloaded, every
// entry field null, and the operations then fail without calling anything (IsLoaded says which).
//
// CMapiMessage is the record one submission is built from. SendMail turns it into the published
// records: one MapiRecipDesc per recipient in To, Cc, Bcc order (class and name only), one
// MapiFileDesc per file (no position in the note text), and the MapiMessage around them.
//
// Results are 1/0; the result code of the last failing call is kept in lastError (0 after a
// success).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "localmail/mapi_records.h"

class CMapiMessage {
public:
    // Splits `text` at every "," and ";", trims blanks, tabs and line ends from each piece, and
    // appends the pieces that are not empty to the list of `recipientClass` (0 To, 1 Cc, 2 Bcc;
    // any other class adds nothing). Returns 1.
    int AddRecipientList(const std::string& text, int recipientClass);

    std::vector<std::string> toList;
    std::vector<std::string> ccList;
    std::vector<std::string> bccList;
    std::string subject;
    std::string noteText;
    std::vector<std::string> filePaths;
    std::vector<std::string> fileTitles;   // empty, or the name shown for each of filePaths
    // Empty, or the composed MIME entity that goes out in the note text's place (an HTML or
    // Markdown body): only a provider with kMapiSendEntityName can send it.
    std::string bodyEntity;
};

class CMapiMailer {
public:
    // Loads the provider: `folder`/MAPI32.DLL when that file exists, else the installed one in the
    // program's library folder next to `folder` (../lib/quillet), else MAPI32.DLL along the
    // library path.
    explicit CMapiMailer(std::string folder = DefaultFolder());
    ~CMapiMailer();
    CMapiMailer(const CMapiMailer&) = delete;
    CMapiMailer& operator=(const CMapiMailer&) = delete;

    // The folder of the running executable; empty when it cannot be read.
    static std::string DefaultFolder();

    int Load();
    void Unload();
    // 1 when the provider is loaded with all five entry points.
    int IsLoaded() const { return library != nullptr; }

    // `parent` 0 stands for no parent window. Closes an open session first.
    int Logon(const std::string& profile, const std::string& password, MapiHandle parent = 0);
    int IsLoggedOn() const { return session != 0; }
    // 1 when there was a session to end; the session is forgotten whatever the mail system says.
    int Logoff();
    // On success *recipient is the provider's record, to be freed with freeBufferEntry.
    int ResolveName(const std::string& name, MapiRecipDesc** recipient);
    // With `resolve`, every list entry that resolves is replaced by its resolved name. A message
    // with a body entity fails with MAPI_E_NOT_SUPPORTED when the provider cannot take one.
    int SendMail(CMapiMessage& message, int resolve, int dialog, MapiHandle parent = 0);

    MapiHandle session = 0;
    MapiUlong lastError = 0;
    void* library = nullptr;
    MapiLogonEntry logonEntry = nullptr;
    MapiLogoffEntry logoffEntry = nullptr;
    MapiSendMailEntry sendMailEntry = nullptr;
    MapiResolveNameEntry resolveNameEntry = nullptr;
    MapiFreeBufferEntry freeBufferEntry = nullptr;
    // Optional: a provider without it gives no diagnostic.
    MapiDiagnosticEntry diagnosticEntry = nullptr;
    // Optional: a provider without it cannot send a composed body (CMapiMessage::bodyEntity).
    MapiSendEntityEntry sendEntityEntry = nullptr;
    int TakesBodyEntities() const { return sendEntityEntry != nullptr; }

    // Why the last SendMail failed, in the provider's words; empty when it cannot say.
    std::string LastDiagnostic() const;
    // The application's main window, for the mail system's own dialogs; 0 when there is none.
    MapiHandle mainWindow = 0;

private:
    // Replaces each list entry that resolves by its resolved name.
    void ResolveNames(CMapiMessage& message);

    std::string folder;
};
