/*
 * Holds one IMAP connection and runs commands on it one at a time. Login opens `wire`, resets the
 * reader and learns the capabilities. Every later command goes through Command, which gives it a
 * new "Q" tag, and ReadUntil, which feeds received bytes to the reader until the tagged answer
 * arrives; untagged responses reach the caller's handler through `current`. Fetches point `sink`
 * at a CImapMessageSink, and the reader's body handlers turn body literals into its lines. A
 * failure is stored in `failure` and the method returns false.
 */
#include "imap/imap_session.h"

#include <algorithm>

#include "net/mailbox_texts.h"
#include "platform/bytes.h"
#include "platform/text.h"

namespace {

// UIDs per command: a set of this many stays a few kilobytes however scattered (servers limit
// a command line, Dovecot to 64 KiB).
constexpr std::size_t kUidsPerCommand = 500;
// Receive buffer on ReadUntil's stack; with bodies streamed, this is the memory one receive of a
// message costs.
constexpr std::size_t kReceive = 16 * 1024;

// Sorted, deduplicated, then cut into pieces of kUidsPerCommand: 1203 UIDs give 500, 500 and 203.
// No UIDs give no chunks, so callers send no command.
std::vector<std::vector<std::uint32_t>> Chunks(std::vector<std::uint32_t> uids)
{
    std::sort(uids.begin(), uids.end());
    uids.erase(std::unique(uids.begin(), uids.end()), uids.end());
    std::vector<std::vector<std::uint32_t>> chunks;
    for (std::size_t at = 0; at < uids.size(); at += kUidsPerCommand)
        chunks.emplace_back(uids.begin() + at, uids.begin() + std::min(uids.size(), at + kUidsPerCommand));
    return chunks;
}

std::string Words(const CImapResponse& response)
{
    // The server's human text, or its word when there is none, with any response code put back in
    // front, as "[TRYCREATE] No such mailbox".
    std::string words = response.text.empty() ? response.word : response.text;
    if (!response.code.empty())
        words = "[" + response.code + (response.codeArgument.empty() ? "" : " " + response.codeArgument) + "] " + words;
    return words;
}

bool Number32(const std::string& text, std::uint32_t& value)
{
    // At most 10 digits for stoull, then the 32-bit bound: "4294967296" fails.
    if (text.empty() || text.size() > 10 || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return false;
    const unsigned long long number = std::stoull(text);
    if (number > 0xFFFFFFFFull)
        return false;
    value = static_cast<std::uint32_t>(number);
    return true;
}

} // namespace

CImapSession::CImapSession(CUserInterface* events, CTransportLimits limits) : loop(events), wire(loop, limits)
{
    // Responses reach `current`, which ReadUntil sets only while a command waits; ReadUntil is the
    // only caller of Feed.
    reader.onResponse = [this](const CImapResponse& response) {
        if (current)
            current(response);
    };
    reader.onBodyStart = [this](std::uint64_t size) {
        // Each body starts with no partial line left over from the one before.
        partial.clear();
        partialCut = false;
        if (sink)
            sink->Begin(size);
    };
    reader.onBodyBytes = [this](std::string_view bytes) {
        if (!sink)
            return;
        while (!bytes.empty()) {
            const std::size_t end = bytes.find('\n');
            const std::string_view piece = bytes.substr(0, end);
            // room is what the current line may still take; past kMaxLine bytes the rest of the
            // line is dropped, and partialCut records that.
            const std::size_t room = CImapMessageSink::kMaxLine - std::min(CImapMessageSink::kMaxLine, partial.size());
            if (piece.size() > room)
                partialCut = true;
            partial.append(piece.substr(0, std::min(room, piece.size())));
            // No line end in this piece: the line so far waits in partial for the next bytes.
            if (end == std::string_view::npos)
                return;
            bytes.remove_prefix(end + 1);
            // A CR cut off with the rest of a long line is no line end.
            if (!partialCut && !partial.empty() && partial.back() == '\r')
                partial.pop_back();
            sink->Line(partial);
            partial.clear();
            partialCut = false;
        }
    };
    reader.onBodyEnd = [this] {
        // The body's last line, when it has no line end of its own, goes out here.
        if (sink && !partial.empty()) {
            if (!partialCut && partial.back() == '\r')
                partial.pop_back();
            sink->Line(partial);
        }
        partial.clear();
        partialCut = false;
    };
}

CImapSession::~CImapSession() { wire.Close(); }

bool CImapSession::Lost()
{
    // A cancel is checked first, so it is the cause reported even when it also made the read fail.
    if (wire.Cancelled())
        failure = CFailure::Final(MailboxText(kTextImapCancelled));
    else if (reader.Broken())
        failure = CFailure::Lost(MailboxText(kTextImapGarbled, server, reader.BrokenWhy()));
    else if (wire.TimedOut())
        failure = CFailure::Lost(MailboxText(
            kTextImapTimedOut, server,
            std::to_string(std::chrono::duration_cast<std::chrono::seconds>(wire.Limits().replyWait).count())));
    else
        failure = CFailure::Lost(MailboxText(kTextImapLost, server));
    // Always closes the wire and returns false, so callers can write return Lost().
    wire.Close();
    return false;
}

bool CImapSession::Refused(const std::string& command, const CCommandResult& result)
{
    failure = CFailure::Refused("", MailboxText(kTextImapRefused, server, command, Words(result.done)));
    return false;
}

bool CImapSession::Login(const CImapLogin& login)
{
    // A host containing ':' is an IPv6 address and gets brackets: "[::1]:993".
    server = (login.host.find(':') != std::string::npos ? "[" + login.host + "]" : login.host) + ":" +
             std::to_string(login.port);
    // Capabilities and reader state belong to one connection and start empty.
    capabilities.clear();
    reader.Reset();
    if (!wire.Open(login, failure))
        return false;
    CCommandResult result;
    if (!Command("CAPABILITY", result, [this](const CImapResponse& response) {
            if (response.word != "CAPABILITY")
                return;
            std::string_view text = response.text;
            // Capabilities are split at blanks and upper-cased, so Has("MOVE") matches a server
            // that sends "move".
            while (!text.empty()) {
                const std::size_t space = text.find(' ');
                std::string name(text.substr(0, space));
                for (char& c : name)
                    c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
                if (!name.empty())
                    capabilities.insert(name);
                text = space == std::string_view::npos ? std::string_view() : text.substr(space + 1);
            }
        }))
        return false;
    if (!result.ok)
        return Refused("CAPABILITY", result);
    return true;
}

bool CImapSession::Has(std::string_view capability) const { return capabilities.count(std::string(capability)) > 0; }

bool CImapSession::Command(const std::string& command, CCommandResult& result,
                           const std::function<void(const CImapResponse&)>& untagged)
{
    result = {};
    // A closed wire is reported as lost without sending anything.
    if (!wire.IsOpen()) {
        failure = CFailure::Lost(MailboxText(kTextImapLost, server));
        return false;
    }
    const std::string tag = "Q" + std::to_string(++tagNumber);
    if (!wire.Send(tag + " " + command + "\r\n"))
        return Lost();
    return ReadUntil(tag, result, untagged);
}

bool CImapSession::ReadUntil(const std::string& tag, CCommandResult& result,
                             const std::function<void(const CImapResponse&)>& untagged)
{
    bool done = false;
    std::string bye;
    // current captures locals by reference, so every exit below clears it before they go out of
    // scope.
    current = [&](const CImapResponse& response) {
        if (response.kind == CImapResponse::Kind::Tagged) {
            // A tagged answer carrying another tag is dropped.
            if (response.tag == tag) {
                done = true;
                result.done = response;
                result.ok = response.word == "OK";
            }
            return;
        }
        // A BYE's words are kept in case the server then closes the connection.
        if (response.kind == CImapResponse::Kind::Untagged && response.word == "BYE")
            bye = Words(response);
        if (untagged)
            untagged(response);
    };
    char buffer[kReceive];
    while (!done) {
        const long got = wire.Receive(buffer, sizeof buffer, wire.Limits().replyWait);
        if (got <= 0) {
            current = nullptr;
            // A clean close after a BYE reports the server's reason rather than a bare loss,
            // unless the session was cancelled.
            if (got == 0 && !bye.empty() && !wire.Cancelled()) {
                failure = CFailure::Lost(MailboxText(kTextImapBye, server, bye));
                wire.Close();
                return false;
            }
            return Lost();
        }
        // A false Feed means the reader is broken, and Lost reports its reason.
        if (!reader.Feed(std::string_view(buffer, static_cast<std::size_t>(got)))) {
            current = nullptr;
            return Lost();
        }
    }
    current = nullptr;
    return true;
}

bool CImapSession::Select(const std::string& folder, CImapFolderStatus& status)
{
    status = {};
    bool validity = false;
    CCommandResult result;
    // UIDVALIDITY and UIDNEXT arrive as codes of untagged OKs, and the message count as "* N
    // EXISTS".
    if (!Command("SELECT " + ImapMailboxName(folder), result, [&](const CImapResponse& response) {
            if (response.word == "OK" && response.code == "UIDVALIDITY")
                validity = Number32(response.codeArgument, status.uidValidity);
            else if (response.word == "OK" && response.code == "UIDNEXT")
                Number32(response.codeArgument, status.uidNext);
            else if (response.word == "EXISTS" && response.numbered)
                status.exists = response.number;
        }))
        return false;
    if (!result.ok) {
        failure = CFailure::Refused("", MailboxText(kTextImapNoFolder, folder, server, Words(result.done)));
        return false;
    }
    // A missing or zero UIDVALIDITY is a final failure; uidNext may stay 0, which NextUidWindow
    // reads as unknown.
    if (!validity || status.uidValidity == 0) {
        failure = CFailure::Final(MailboxText(kTextImapNoUidValidity, server, folder));
        return false;
    }
    return true;
}

bool CImapSession::Fetch(std::uint32_t first, std::uint32_t last, CImapMessageSink& messages)
{
    // first 0, or last below first, asks for nothing: success without a command.
    if (first == 0 || last < first)
        return true;
    // "first:last" also names the last message when every UID is below first (RFC 9051 6.4.9):
    // only UIDs in the range are the ones asked for.
    return FetchItem(std::to_string(first) + ":" + std::to_string(last), "BODY.PEEK[]",
                     [&](std::uint32_t uid) { return uid >= first && uid <= last; }, messages);
}

bool CImapSession::FetchHeaderFields(std::uint32_t first, std::uint32_t last, const std::string& fields,
                                     CImapMessageSink& messages)
{
    if (first == 0 || last < first)
        return true;
    // fields go verbatim inside the parentheses, e.g. "SUBJECT FROM".
    return FetchItem(std::to_string(first) + ":" + std::to_string(last), "BODY.PEEK[HEADER.FIELDS (" + fields + ")]",
                     [&](std::uint32_t uid) { return uid >= first && uid <= last; }, messages);
}

bool CImapSession::FetchMessages(const std::vector<std::uint32_t>& uids, CImapMessageSink& messages)
{
    // Chunks are sorted, so binary_search tells whether a returned UID was asked for.
    for (const std::vector<std::uint32_t>& chunk : Chunks(uids))
        if (!FetchItem(ImapUidSet(chunk), "BODY.PEEK[]",
                       [&](std::uint32_t uid) { return std::binary_search(chunk.begin(), chunk.end(), uid); }, messages))
            return false;
    return true;
}

bool CImapSession::FetchItem(const std::string& set, const std::string& item, const std::function<bool(std::uint32_t)>& asked,
                             CImapMessageSink& messages)
{
    CCommandResult result;
    // sink is set only for this command, so the body handlers write into messages. A body's lines
    // arrive before its FETCH response is whole, and End then closes that message.
    sink = &messages;
    const bool answered = Command("UID FETCH " + set + " (UID " + item + ")", result, [&](const CImapResponse& response) {
        // Only a FETCH that carried a body ends a message; one for a UID outside the request ends
        // with 0.
        if (response.word == "FETCH" && response.body)
            messages.End(asked(response.uid) ? response.uid : 0);
    });
    sink = nullptr;
    if (!answered)
        return false;
    // Refused stores the failure and returns false.
    return result.ok || Refused("UID FETCH", result);
}

bool CImapSession::Flags(const std::vector<std::uint32_t>& uids,
                         std::vector<std::pair<std::uint32_t, std::vector<std::string>>>& flags)
{
    flags.clear();
    for (const std::vector<std::uint32_t>& chunk : Chunks(uids)) {
        CCommandResult result;
        if (!Command("UID FETCH " + ImapUidSet(chunk) + " (UID FLAGS)", result, [&](const CImapResponse& response) {
                // Only UIDs of this chunk count; a UID that gets no FETCH answer gets no entry.
                if (response.word == "FETCH" && response.uid != 0 &&
                    std::binary_search(chunk.begin(), chunk.end(), response.uid))
                    flags.emplace_back(response.uid, response.flags);
            }))
            return false;
        if (!result.ok)
            return Refused("UID FETCH", result);
    }
    return true;
}

bool CImapSession::Create(const std::string& folder)
{
    CCommandResult result;
    if (!Command("CREATE " + ImapMailboxName(folder), result))
        return false;
    // Made by someone else meanwhile: there it is.
    if (result.ok || result.done.code == "ALREADYEXISTS")
        return true;
    failure = CFailure::Refused("", MailboxText(kTextImapCreateFailed, folder, server, Words(result.done)));
    return false;
}

bool CImapSession::ToFolder(const std::string& verb, const std::string& set, const std::string& folder)
{
    const std::string command = verb + " " + set + " " + ImapMailboxName(folder);
    CCommandResult result;
    if (!Command(command, result))
        return false;
    // On TRYCREATE the folder is created and the command sent once more; the second answer is
    // final.
    if (!result.ok && result.done.code == "TRYCREATE") {
        if (!Create(folder) || !Command(command, result))
            return false;
    }
    return result.ok || Refused(verb, result);
}

bool CImapSession::Move(const std::vector<std::uint32_t>& uids, const std::string& folder, ImapMoveWay& way, bool resume)
{
    // With MOVE, each chunk moves in one command.
    if (Has("MOVE")) {
        way = ImapMoveWay::Moved;
        for (const std::vector<std::uint32_t>& chunk : Chunks(uids))
            if (!ToFolder("UID MOVE", ImapUidSet(chunk), folder))
                return false;
        return true;
    }
    // Without MOVE: copy, and with UIDPLUS also mark \Deleted and UID EXPUNGE just the chunk's
    // UIDs, leaving other deleted messages alone; without UIDPLUS the originals stay.
    const bool expunge = Has("UIDPLUS");
    way = expunge ? ImapMoveWay::CopiedAndExpunged : ImapMoveWay::CopiedOnly;
    std::vector<std::uint32_t> copy = uids;
    std::vector<std::uint32_t> expungeOnly;
    if (resume && expunge) {
        // \Deleted is set only after the copy succeeded: those were copied already.
        std::vector<std::pair<std::uint32_t, std::vector<std::string>>> flags;
        if (!Flags(uids, flags))
            return false;
        // Each UID is sorted by its flags: one marked \Deleted needs only the expunge, the rest
        // need the whole copy. A UID with no FETCH answer goes to neither list.
        copy.clear();
        for (const auto& [uid, names] : flags) {
            const bool deleted = std::any_of(names.begin(), names.end(), [](const std::string& f) { return EqualsNoCase(f, "\\Deleted"); });
            (deleted ? expungeOnly : copy).push_back(uid);
        }
    }
    for (const std::vector<std::uint32_t>& chunk : Chunks(copy)) {
        if (!ToFolder("UID COPY", ImapUidSet(chunk), folder))
            return false;
        if (!expunge)
            continue;
        CCommandResult result;
        const std::string set = ImapUidSet(chunk);
        // The store comes after this chunk's copy succeeded, so a message marked \Deleted here
        // already has its copy.
        if (!Command("UID STORE " + set + " +FLAGS.SILENT (\\Deleted)", result))
            return false;
        if (!result.ok)
            return Refused("UID STORE", result);
        if (!Command("UID EXPUNGE " + set, result))
            return false;
        if (!result.ok)
            return Refused("UID EXPUNGE", result);
    }
    // These were copied and marked in an interrupted earlier run and only need expunging.
    for (const std::vector<std::uint32_t>& chunk : Chunks(expungeOnly)) {
        CCommandResult result;
        if (!Command("UID EXPUNGE " + ImapUidSet(chunk), result))
            return false;
        if (!result.ok)
            return Refused("UID EXPUNGE", result);
    }
    return true;
}

bool CImapSession::Logout()
{
    if (!wire.IsOpen())
        return false;
    CCommandResult result;
    const bool answered = Command("LOGOUT", result);
    // Closed whatever the answer; false when the server did not answer OK.
    wire.Close();
    return answered && result.ok;
}

bool NextUidWindow(std::uint32_t last, std::uint32_t uidNext, std::uint32_t window, std::uint32_t& first,
                   std::uint32_t& end)
{
    // No window when last is the highest UID possible or UIDNEXT leaves nothing above it: last 999
    // with UIDNEXT 1000 stops.
    if (last == 0xFFFFFFFFu || (uidNext != 0 && last + 1 >= uidNext))
        return false;
    // A window holds at least one UID and ends below UIDNEXT: last 100, UIDNEXT 1000 and window
    // 250 give 101 to 350. The 64-bit sum keeps last + window from wrapping.
    first = last + 1;
    // Without UIDNEXT there is no telling where the UIDs end: one window up to the last.
    end = uidNext == 0 ? 0xFFFFFFFFu
                       : static_cast<std::uint32_t>(std::min<std::uint64_t>(uidNext - 1ull, std::uint64_t(last) + std::max<std::uint32_t>(window, 1)));
    return true;
}
