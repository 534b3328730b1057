// bounces/scan_mailbox.h: the mailbox a bounce scan reads, behind one interface, and the choice of
// it from the user's settings.
//
// POP3 hands over every message in one pass; the messages acted on are marked with DELE and go
// when QUIT ends the session, so a scan that stops before QUIT deletes nothing. IMAP hands over
// the messages not read before (the scan's memory, mailbox_memory.h) in windows of UIDs; after
// each window the memory says it is done and names the ones acted on, which are moved to the
// bounce folder (imap_session.h: UID MOVE, else UID COPY and UID EXPUNGE of exactly those, else a
// copy left in place) a thousand at a time and when the scan ends. As the memory names them
// before their move starts, a move cut off or never made is finished by the next scan, which then
// goes on after the last window done; a folder whose UIDVALIDITY changed is read again from its
// first message. A dry run reads, and changes nothing, not even
// the memory.
//
// Which mailbox: the setting "Bounce mailbox" (imap/bounce_mailbox.h), empty for the list file's
// POP server. Signed in as a send run signs in: with "Sign-in" 1 an access token (the password
// command's first line, else the token source) over OAUTHBEARER or XOAUTH2; otherwise the password
// command's first line, else the password kept in the keyring ("Keyring" 1, when one is kept),
// else the list file's password.
//
// Every failure names the mailbox's server; a lost connection, a time-out or no answer is
// temporary.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "net/failure.h"

class CSettingsStore;
class CUserInterface;

// Where a scan's messages go, one at a time, as they are read.
class CScanSink {
public:
    virtual ~CScanSink() = default;
    virtual void Begin() = 0;
    // A line without its line end (POP3's dot-stuffing undone); a very long one comes cut.
    virtual void Line(std::string_view line) = 0;
    // The message is whole: `id` is its number (POP3) or UID (IMAP), 0 when the server named
    // none, and then it must not be acted on.
    virtual void End(std::uint32_t id) = 0;
};

// How the messages a scan acted on leave the inbox.
enum class ScanDisposal { Deleted, Moved, Copied };

class CScanMailbox {
public:
    virtual ~CScanMailbox() = default;
    // Signs in and opens the inbox; unless `dryRun`, finishes the move a scan before left.
    virtual bool Open(bool dryRun) = 0;
    // The next messages to `sink`; `more` is false once there are none left. On failure the
    // messages whose End came are whole; the others never reached the sink's End.
    virtual bool Read(CScanSink& sink, bool& more) = 0;
    // Takes `ids` (of the messages the last Read handed over) out of the inbox, and remembers
    // that every message of that Read is done with. Called only once the do-not-send list
    // holding their addresses is written.
    virtual bool Dispose(const std::vector<std::uint32_t>& ids) = 0;
    // Ends the session (POP3: QUIT, which deletes what was marked; IMAP: the moves not made
    // yet); false when that failed.
    virtual bool Close() = 0;
    // Ends a session that stopped: nothing marked is deleted.
    virtual void Abandon() = 0;

    virtual ScanDisposal Disposal() const = 0;
    // IMAP: the folder the messages go to.
    virtual std::string Folder() const { return {}; }
    // The messages taken out of the inbox (or copied) for good, a move finished for a scan
    // before included.
    virtual std::size_t Disposed() const = 0;
    virtual const CFailure& Failure() const = 0;
};

// What a send run would sign in with, from outside the core: the list file's user, password and
// POP server, and the desktop keyring and the OAuth tokens, which live in the program's modules.
struct CMailboxSignIn {
    std::string user;
    std::string password;
    std::string popServer;
    int popPort = 0;   // the POP server's port when its setting names none; 0: the scheme's
    // The password kept in the keyring ("Keyring" 1): `found` false when none is kept.
    std::function<bool(std::string& password, bool& found, std::string& failure)> keyringPassword;
    // An access token fresh enough for a scan ("Sign-in" 1 without a password command).
    std::function<bool(std::string& token, std::string& failure)> token;
};

// The mailbox the settings name, its secret taken, not connected yet; null with `failure` when a
// setting cannot be used or no secret can be had. `events` lets the window's events run while a
// connection waits, and `cancelled` ends a wait (IMAP) or the reading between messages (POP3)
// when it says so.
std::unique_ptr<CScanMailbox> ChooseScanMailbox(CSettingsStore& settings, const CMailboxSignIn& signIn,
                                                CUserInterface* events, std::function<bool()> cancelled,
                                                CFailure& failure);

class CPop3Session;
struct CImapLogin;
// The POP3 mailbox of a session that has its server and credentials.
std::unique_ptr<CScanMailbox> MakePop3ScanMailbox(CPop3Session& session);
// The inbox of the IMAP mailbox `login` signs in to; the messages acted on go to `folder`, the
// scan's memory is the file `memoryPath`.
std::unique_ptr<CScanMailbox> MakeImapScanMailbox(const CImapLogin& login, const std::string& folder,
                                                  const std::string& memoryPath, CUserInterface* events = nullptr,
                                                  std::function<bool()> cancelled = {});
