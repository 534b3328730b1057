// The IMAP side of scan_mailbox.h: reading windows of new UIDs, and the memory kept around each
// move so that a scan that stops anywhere is finished by the next one.
//
// A window is read in two commands, never one a message: the header fields that decide first
// (Content-Type, Subject) of all of it, then the whole of only the messages whose Content-Type
// makes them a report. Everything else is judged by those fields alone (an unsubscribe request
// by its Subject): a mailbox of large ordinary mail costs what its headers do.
#include <algorithm>

#include "bounces/delivery_report.h"
#include "bounces/scan_mailbox.h"
#include "imap/bounce_mailbox.h"
#include "imap/imap_session.h"
#include "imap/mailbox_memory.h"

namespace {

// UIDs per window: what a scan has read is acted on, and remembered, a window at a time.
constexpr std::uint32_t kWindow = 1000;
constexpr std::size_t kMoveBatch = 1000;
constexpr const char* kInbox = "INBOX";
// What tells a report (delivery_report.h: its top-level Content-Type) and a request (its Subject).
constexpr const char* kDecidingFields = "CONTENT-TYPE SUBJECT";
// A message whose deciding fields run longer than this is read whole instead.
constexpr std::size_t kMaxDecidingBytes = 64 * 1024;

// The first pass of a window: hands each message that cannot be a report on to `target` as its
// deciding fields, and keeps the UIDs of the others for reading whole.
class CTriage : public CImapMessageSink {
public:
    explicit CTriage(CScanSink& target) : target(target) {}

    void Begin(std::uint64_t) override
    {
        parser = CDeliveryReportParser();
        lines.clear();
        bytes = 0;
    }
    void Line(std::string_view line) override
    {
        parser.Feed(line);
        bytes += line.size() + 2;
        if (bytes <= kMaxDecidingBytes)
            lines.emplace_back(line);
    }
    void End(std::uint32_t uid) override
    {
        highest = std::max(highest, uid);
        parser.Feed("");
        if (uid != 0 && (parser.ReportAhead() || bytes > kMaxDecidingBytes)) {
            candidates.push_back(uid);
            return;
        }
        target.Begin();
        for (const std::string& line : lines)
            target.Line(line);
        target.End(uid);
    }

    std::vector<std::uint32_t> candidates;
    std::uint32_t highest = 0;

private:
    CScanSink& target;
    CDeliveryReportParser parser;
    std::vector<std::string> lines;
    std::size_t bytes = 0;
};

class CImapScanMailbox : public CScanMailbox, private CImapMessageSink {
public:
    CImapScanMailbox(const CImapLogin& login, std::string folder, std::string memoryPath, CUserInterface* events,
                     std::function<bool()> cancelled)
        : session(events), login(login), folder(std::move(folder)), memoryPath(std::move(memoryPath))
    {
        session.SetCancel(std::move(cancelled));
        CBounceMailbox named;
        named.protocol = MailboxProtocol::Imap;
        named.security = login.security;
        name = CMailboxMemory::MailboxName(named.Scheme(), login.user, login.host, login.port);
    }

    bool Open(bool dryRun) override
    {
        std::string text;
        if (!memory.Load(memoryPath, text))
            return Fail(CFailure::Final(text));
        if (!session.Login(login) || !session.Select(kInbox, status))
            return Fail(session.Failure());
        // Another UIDVALIDITY: a fresh mark, and every message is read again.
        mark = memory.Mark(name, kInbox, status.uidValidity);
        readUpTo = mark.lastUid;
        if (dryRun || mark.moving.empty())
            return true;
        return MoveAndRemember(mark.moving, true);
    }

    bool Read(CScanSink& sink, bool& more) override
    {
        std::uint32_t first = 0, end = 0;
        more = !readAll && NextUidWindow(readUpTo, status.uidNext, kWindow, first, end);
        if (!more)
            return true;
        CTriage triage(sink);
        bool read = session.FetchHeaderFields(first, end, kDecidingFields, triage);
        highest = std::max(readUpTo, triage.highest);
        if (read && !triage.candidates.empty()) {
            target = &sink;
            read = session.FetchMessages(triage.candidates, *this);
            target = nullptr;
        }
        // Without UIDNEXT the one window reaches as far as UIDs go: what came back ends it.
        readAll = status.uidNext == 0;
        if (!read)
            return Fail(session.Failure());
        readUpTo = readAll ? highest : end;
        return true;
    }

    bool Dispose(const std::vector<std::uint32_t>& ids) override
    {
        // The window is done once these are moved: said before the move, so that a move cut off
        // is finished, and nothing read again, by the next scan. Moves wait until there are
        // kMoveBatch or the scan ends: each one makes the server look through the whole inbox
        // again (Dovecot's Maildir reads its folder), and one a window makes a large mailbox
        // cost the square of its size.
        mark.lastUid = std::max(mark.lastUid, readUpTo);
        mark.moving.insert(mark.moving.end(), ids.begin(), ids.end());
        if (!Remember())
            return false;
        return mark.moving.size() < kMoveBatch || MoveAndRemember(mark.moving, false);
    }

    bool Close() override
    {
        if (!mark.moving.empty() && !MoveAndRemember(mark.moving, false))
            return false;
        // Everything is done and remembered: LOGOUT's answer changes nothing.
        session.Logout();
        return true;
    }

    void Abandon() override { session.Logout(); }

    ScanDisposal Disposal() const override
    {
        return session.Has("MOVE") || session.Has("UIDPLUS") ? ScanDisposal::Moved : ScanDisposal::Copied;
    }
    std::string Folder() const override { return folder; }
    std::size_t Disposed() const override { return disposed; }
    const CFailure& Failure() const override { return failure; }

private:
    void Begin(std::uint64_t) override { target->Begin(); }
    void Line(std::string_view line) override { target->Line(line); }
    void End(std::uint32_t uid) override { target->End(uid); }

    bool MoveAndRemember(std::vector<std::uint32_t> ids, bool resume)
    {
        ImapMoveWay way = ImapMoveWay::Moved;
        if (!session.Move(ids, folder, way, resume))
            return Fail(session.Failure());
        disposed += ids.size();
        mark.moving.clear();
        return Remember();
    }

    bool Remember()
    {
        std::string text;
        memory.SetMark(name, kInbox, mark);
        return memory.Save(text) || Fail(CFailure::Final(text));
    }

    bool Fail(const CFailure& why)
    {
        failure = why;
        return false;
    }

    CImapSession session;
    CImapLogin login;
    std::string folder;
    std::string memoryPath;
    std::string name;   // the mailbox as the memory knows it
    CMailboxMemory memory;
    CMailboxMark mark;
    CImapFolderStatus status;
    bool readAll = false;
    std::uint32_t readUpTo = 0;   // every UID up to this one has been read (not yet remembered)
    std::uint32_t highest = 0;
    CScanSink* target = nullptr;
    std::size_t disposed = 0;
    CFailure failure;
};

} // namespace

std::unique_ptr<CScanMailbox> MakeImapScanMailbox(const CImapLogin& login, const std::string& folder,
                                                  const std::string& memoryPath, CUserInterface* events,
                                                  std::function<bool()> cancelled)
{
    return std::make_unique<CImapScanMailbox>(login, folder, memoryPath, events, std::move(cancelled));
}
