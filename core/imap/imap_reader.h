// imap/imap_reader.h: what an IMAP server sends (RFC 9051 and RFC 3501, section 7), read from bytes
// as they arrive into whole responses.
//
// A response is one line, or several when it carries literals ("{N}" at a line's end, then N bytes
// of anything, then the rest of the response). The reader counts a literal's bytes and never looks
// inside them, so a message that holds "A3 OK" or "* 9 EXISTS" on a line of its own is never taken
// for a response. The literal of a message or a section of one in an untagged FETCH (BODY[],
// BODY[]<0>, BODY[HEADER.FIELDS (...)]) is handed on as it arrives, in pieces, and never kept: a
// message of any size costs one receive of memory. Every other literal is kept in the response up to kMaxLiteral.
//
// Bounds, so that no server can make the reader hold more: a response (literals other than a
// body's included) of at most kMaxResponse bytes. A longer one, a literal whose size is not a
// number, or a body literal outside an untagged FETCH that asked for it ends the reading with
// Broken(): the connection must then be given up, as nothing after it can be trusted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

struct CImapResponse {
    enum class Kind { Untagged, Tagged, Continuation };
    Kind kind = Kind::Untagged;
    std::string tag;               // Tagged
    bool numbered = false;         // "* 12 EXISTS": 12, "EXISTS"
    std::uint64_t number = 0;
    std::string word;              // upper case: OK NO BAD BYE PREAUTH CAPABILITY FETCH EXISTS ...
    std::string code;              // the response code's name in "[...]", upper case: "UIDVALIDITY", "TRYCREATE"
    std::string codeArgument;      // what follows it inside the brackets
    std::string text;              // the rest: a status response's human text, or the data of others

    // An untagged FETCH: what it said of its message.
    std::uint32_t uid = 0;         // 0: none given
    std::vector<std::string> flags;
    bool body = false;             // a body literal came (and went to the body handler)

    bool Status() const { return word == "OK" || word == "NO" || word == "BAD" || word == "BYE" || word == "PREAUTH"; }
    bool HasFlag(std::string_view flag) const;
};

class CImapReader {
public:
    static constexpr std::size_t kMaxResponse = 1 << 20;
    static constexpr std::size_t kMaxLiteral = 64 * 1024;

    // Each whole response, in order.
    std::function<void(const CImapResponse&)> onResponse;
    // A body literal: its size, then its bytes in pieces, then its end; the response it belongs to
    // (with the UID) comes whole once its last line is in.
    std::function<void(std::uint64_t size)> onBodyStart;
    std::function<void(std::string_view bytes)> onBodyBytes;
    std::function<void()> onBodyEnd;

    // Forgets what was read (a new connection); the handlers stay.
    void Reset();
    // Takes what arrived; false once the stream is broken (and for everything fed after that).
    bool Feed(std::string_view bytes);
    bool Broken() const { return broken; }
    // Why, for the failure text.
    const std::string& BrokenWhy() const { return why; }
    // Nothing of a response is waiting for more bytes.
    bool Idle() const { return state == State::Line && line.empty(); }

private:
    enum class State { Line, Literal, Body };

    // A line end came: a literal follows, or the response is whole.
    bool LineEnded();
    bool Fail(std::string reason);

    State state = State::Line;
    std::string line;              // the response so far, literals other than a body's inline
    std::size_t segment = 0;       // where the current line of it began
    std::uint64_t remaining = 0;   // bytes left of the literal being read
    bool bodyInResponse = false;
    bool broken = false;
    std::string why;
};

// Parses one whole response as the reader gives it ("{N}\r\n" and the N bytes for each literal,
// "{0}\r\n" where a body went by). False when it is not a response at all.
bool ParseImapResponse(std::string_view text, CImapResponse& response);

// A mailbox name as a command writes it: modified UTF-7 (RFC 3501 5.1.3: "&" escapes every
// character outside printable ASCII), in a quoted string. A name that is not valid UTF-8 is taken
// as ISO-8859-1, as every stored text that is not UTF-8.
std::string ImapMailboxName(std::string_view name);

// A UID set for a command, "3,5:9,12", from UIDs in any order; duplicates go.
std::string ImapUidSet(std::vector<std::uint32_t> uids);
