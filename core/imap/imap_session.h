// imap/imap_session.h: the bounce mailbox over IMAP (RFC 9051, RFC 3501): reading new messages
// without touching them, and moving the ones a scan has dealt with into a folder of their own.
//
// Login opens the connection and signs in (imap_wire.h), then asks for the capabilities. Select
// opens a folder read-write and says its UIDVALIDITY and UIDNEXT. Fetch reads the messages of a
// UID range with BODY.PEEK[] (so not even \Seen changes), each line by line as it arrives. Move
// takes messages to a folder: UID MOVE (RFC 6851) when offered, else UID COPY, UID STORE +FLAGS
// (\Deleted) and UID EXPUNGE of exactly those UIDs (UIDPLUS, RFC 4315), else UID COPY alone (a plain
// EXPUNGE would also take whatever else the user marked \Deleted); the folder is created
// when the server says it is missing (TRYCREATE).
//
// Every command fails with Failure() set, its text naming the mailbox: Refused for the server's
// NO or BAD (the server's words in the text), Lost when no whole answer came (a lost connection,
// the reply wait passed, Cancel). After a Lost failure, or a response that is not IMAP, the
// connection is closed: the next command fails at once.
//
// One thread: every wait is a wait of the poll loop, which lets the window's events run; the
// cancel callback is asked between slices.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "imap/imap_reader.h"
#include "imap/imap_wire.h"
#include "net/failure.h"
#include "net/poll_loop.h"

class CUserInterface;

struct CImapFolderStatus {
    std::uint32_t uidValidity = 0;
    std::uint32_t uidNext = 0;     // 0: the server did not say
    std::uint64_t exists = 0;
};

// Where a message's lines go while it is read. Begin, its lines (without line ends; a line
// longer than kMaxLine is cut to that, the rest of it dropped), then End with its UID (0 when
// the server named none: such a message must not be acted on).
class CImapMessageSink {
public:
    static constexpr std::size_t kMaxLine = 1 << 20;
    virtual ~CImapMessageSink() = default;
    virtual void Begin(std::uint64_t size) { (void)size; }
    virtual void Line(std::string_view line) = 0;
    virtual void End(std::uint32_t uid) = 0;
};

// How Move took the messages.
enum class ImapMoveWay { Moved, CopiedAndExpunged, CopiedOnly };

class CImapSession {
public:
    explicit CImapSession(CUserInterface* events = nullptr, CTransportLimits limits = {});
    ~CImapSession();
    CImapSession(const CImapSession&) = delete;
    CImapSession& operator=(const CImapSession&) = delete;

    void SetLimits(const CTransportLimits& limits) { wire.SetLimits(limits); }
    void SetCancel(std::function<bool()> cancelled) { wire.SetCancel(std::move(cancelled)); }

    bool Login(const CImapLogin& login);
    // The capabilities after sign-in, upper case ("MOVE", "UIDPLUS", "IMAP4REV2", ...).
    bool Has(std::string_view capability) const;
    bool Select(const std::string& folder, CImapFolderStatus& status);
    // The messages whose UIDs lie in first..last (both included) of the selected folder.
    bool Fetch(std::uint32_t first, std::uint32_t last, CImapMessageSink& sink);
    // Only the header fields named in `fields` ("CONTENT-TYPE SUBJECT") of those messages, each
    // handed over as a message of those lines and the empty line that ends them: one command
    // for the whole range, a few hundred bytes a message however large it is.
    bool FetchHeaderFields(std::uint32_t first, std::uint32_t last, const std::string& fields, CImapMessageSink& sink);
    // The whole messages whose UIDs are given, in any order; one that is gone is left out.
    bool FetchMessages(const std::vector<std::uint32_t>& uids, CImapMessageSink& sink);
    // The flags of the messages whose UIDs are given, as the server says them; a UID that is no
    // longer there is left out.
    bool Flags(const std::vector<std::uint32_t>& uids, std::vector<std::pair<std::uint32_t, std::vector<std::string>>>& flags);
    // Takes the messages to `folder` (see the top); `way` says how. With `resume` (a move that
    // was cut off before: the UIDs are the ones it was moving), messages already marked
    // \Deleted were copied by it, so they are only expunged.
    bool Move(const std::vector<std::uint32_t>& uids, const std::string& folder, ImapMoveWay& way, bool resume = false);
    bool Create(const std::string& folder);
    // Says LOGOUT and closes; true when the server answered it.
    bool Logout();
    void Close() { wire.Close(); }
    bool IsOpen() const { return wire.IsOpen(); }

    const CFailure& Failure() const { return failure; }
    const std::string& Server() const { return server; }

private:
    struct CCommandResult {
        bool ok = false;
        CImapResponse done;   // the tagged response
    };
    // Sends "TAG command" (a literal in it waits for the server's invitation) and reads until
    // its tagged response, each untagged one going to `untagged`. False when no tagged response
    // came (Failure set, connection closed); a NO or BAD is a result, not a failure.
    bool Command(const std::string& command, CCommandResult& result,
                 const std::function<void(const CImapResponse&)>& untagged = {});
    // The tagged response of a command sent, reading the responses before it.
    bool ReadUntil(const std::string& tag, CCommandResult& result, const std::function<void(const CImapResponse&)>& untagged);
    bool Lost();
    bool Refused(const std::string& command, const CCommandResult& result);
    // Runs `command` against `folder` ("UID MOVE set ..."); creates the folder once when the
    // server says TRYCREATE.
    bool ToFolder(const std::string& verb, const std::string& set, const std::string& folder);
    // "UID FETCH set (UID item)" with each message's data going to `messages`; `asked` says
    // whether a UID is one the set names.
    bool FetchItem(const std::string& set, const std::string& item, const std::function<bool(std::uint32_t)>& asked,
                   CImapMessageSink& messages);

    CPollLoop loop;
    CImapWire wire;
    CImapReader reader;
    CFailure failure;
    std::string server;
    std::set<std::string> capabilities;
    unsigned tagNumber = 0;
    // What the reader delivers goes to the command under way.
    std::function<void(const CImapResponse&)> current;
    CImapMessageSink* sink = nullptr;
    std::string partial;   // a sink's line not yet ended
    bool partialCut = false;
};

// The next range of UIDs to read after `last`, below `uidNext`: at most `window` UIDs. False
// when there is none.
bool NextUidWindow(std::uint32_t last, std::uint32_t uidNext, std::uint32_t window, std::uint32_t& first,
                   std::uint32_t& end);
