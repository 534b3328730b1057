// net/failure.h: why a step of a run failed, as every reader of the outcome needs it.
//
// A failure keeps the server's reply code (0 when no reply came), the enhanced status code the
// reply began with (RFC 3463, "4.3.2"; empty when it had none), whether trying again later may
// succeed, and the text the user is shown. Temporary: the server said 4xx, or no answer came (a
// lost connection, a time limit, a connection that could not be made); a 5xx or a local fault
// (a file that cannot be read) is final.
#pragma once

#include <string>
#include <string_view>

struct CFailure {
    int code = 0;
    std::string enhanced;
    bool temporary = false;
    std::string text;
    // What happened beyond `text`, which stays the program's own words: the server, the port and
    // the cause of a connection that could not be made, or what to try after a failed handshake.
    // Empty when `text` says it all.
    std::string detail;

    bool Empty() const { return text.empty(); }

    // The server answered `reply` and it was not the one wanted.
    static CFailure Refused(std::string_view reply, std::string text);
    // No answer could be had: the connection is gone, never came, or stayed silent.
    static CFailure Lost(std::string text);
    // Nothing to do with the server: another try fails the same way.
    static CFailure Final(std::string text);
};

// How texts name a server: "host:port", an IPv6 address in brackets ("[::1]:2525").
std::string ServerName(const std::string& host, int port);

// What a connection to `host` on `port` met, for the user: "nosuchhost.invalid: no such host",
// "127.0.0.1:2599: connection refused". `error` is the errno the connect ended with; `nameError`
// the resolver's EAI_ code when the name did not resolve, else 0.
std::string ConnectCause(const std::string& host, int port, int error, int nameError);

// The enhanced status code at the start of a reply's text ("550 5.1.1 ..." gives "5.1.1"), when
// its class matches the reply code's first digit; "" otherwise.
std::string EnhancedStatus(std::string_view reply);
