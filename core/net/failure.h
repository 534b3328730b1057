// net/failure.h: what a step of a run came to, as every reader of the outcome needs it.
//
// An outcome keeps the server's reply code (0 when no reply came), the enhanced status code the
// reply began with (RFC 3463, "4.3.2"; empty when it had none), whether it was accepted, whether
// trying again later may succeed, whether its fate is unknown (it went out and no answer came),
// whether the user canceled it, and its text: the reply itself for a recipient's or an end of
// data's outcome, the words the user is shown for a failure. Temporary: the server said 4xx, or
// no answer came (a lost connection, a time limit, a connection that could not be made); a 5xx or
// a local fault (a file that cannot be read) is final. Decisions read these fields, never the
// text. A failure is an outcome that went wrong: the same type under the name its readers use.
#pragma once

#include <string>
#include <string_view>

struct COutcome {
    int code = 0;
    std::string enhanced;
    bool accepted = false;
    bool temporary = false;
    bool fateUnknown = false;
    bool canceled = false;
    std::string text;
    // What happened beyond `text`, which stays the program's own words: the server, the port and
    // the cause of a connection that could not be made, or what to try after a failed handshake.
    // Empty when `text` says it all.
    std::string detail;

    // Nothing happened: no reply came, no failure was met.
    bool Empty() const { return text.empty() && code == 0 && !accepted && !fateUnknown && !canceled; }
    // A 4xx reply: the server may take it later.
    bool RefusedForNow() const { return code >= 400 && code < 500; }
    // Refused, and another try would be refused the same way: a 5xx reply, or a destination's no.
    bool RefusedForGood() const { return !Empty() && !accepted && !temporary && !canceled && !fateUnknown; }

    // The server's reply `reply` as it came, whatever it said: accepted for 2xx, final for 5xx;
    // any other (4xx, or a reply without a code) promises nothing either way.
    static COutcome Reply(std::string_view reply);
    // A reply known by its code alone (0: none came), as a journal keeps it.
    static COutcome Code(int code);
    // The server answered `reply` and it was not the one wanted.
    static COutcome Refused(std::string_view reply, std::string text);
    // A destination that gives no reply (the local mail system) took it.
    static COutcome Taken(std::string text);
    // No answer could be had: the connection is gone, never came, or stayed silent.
    static COutcome Lost(std::string text);
    // Nothing to do with the server: another try fails the same way.
    static COutcome Final(std::string text);
    // It went out and no answer came: the server may have it.
    static COutcome Unknown(COutcome why);
    // The user stopped it.
    static COutcome Canceled(std::string text);
};
using CFailure = COutcome;

// How texts name a server: "host:port", an IPv6 address in brackets ("[::1]:2525").
std::string ServerName(const std::string& host, int port);

// What a connection to `host` on `port` met, for the user: "nosuchhost.invalid: no such host",
// "127.0.0.1:2599: connection refused". `error` is the errno the connect ended with; `nameError`
// the resolver's EAI_ code when the name did not resolve, else 0.
std::string ConnectCause(const std::string& host, int port, int error, int nameError);

// The enhanced status code at the start of a reply's text ("550 5.1.1 ..." gives "5.1.1"), when
// its class matches the reply code's first digit; "" otherwise.
std::string EnhancedStatus(std::string_view reply);
