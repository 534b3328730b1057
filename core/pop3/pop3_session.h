// pop3/pop3_session.h: the POP3 login that some servers want before they relay mail.
// Login sends USER and PASS (RFC 1939; the password travels in plain text) and keeps the
// connection open until Quit; the mailbox commands that read it are pop3_mailbox.h's.
//
// A reply is one whole line; one that begins with "-ERR" (exactly) refuses the step, anything
// else accepts it. A server that hangs up instead of answering the greeting, USER or PASS has not
// let the client in, so that counts as the step's refusal; after QUIT a hang-up is as good as
// "+OK". Failure texts: 2350/2351/2352/2356 for the refused step, 2358 when no connection could
// be made, 2359 when a reply could not be received (or did not come within the wait). A user
// name or password holding CR, LF or NUL is never sent (it would start a command of its own):
// its step fails with its text.
//
// With OAuth (SetOAuth), the password is an access token and Login signs in with AUTH OAUTHBEARER
// (RFC 7628) when CAPA's SASL line lists it, else AUTH XOAUTH2 (RFC 5034: the initial response
// on the AUTH line while that stays within 255 octets, else after the server's "+ "), only over
// a connection TLS protects; a refused token's failure says to sign in again.
//
// The server setting may name a scheme (server_address.h): pop3s speaks TLS from the first byte,
// pop3+stls sends STLS (RFC 2595) after the greeting and goes on only once the handshake is done.
// When TLS cannot be had, the login fails before the user name is sent.
#pragma once

#include <optional>
#include <string>

#include "net/failure.h"
#include "net/loop_channel.h"
#include "net/poll_loop.h"
#include "net/server_address.h"

class CUserInterface;

enum Pop3Step { kPopGreeting = 0, kPopUser = 1, kPopPass = 2, kPopQuit = 3 };

class CPop3Session {
public:
    static constexpr int kDefaultPort = 110;

    CPop3Session(std::optional<std::string> host = {}, int port = kDefaultPort,
                 std::optional<std::string> userName = {}, std::optional<std::string> password = {},
                 CUserInterface* events = nullptr);
    CPop3Session(const CPop3Session&) = delete;
    CPop3Session& operator=(const CPop3Session&) = delete;
    virtual ~CPop3Session();

    // Stores the server only when one is given: `host` is the setting, "[scheme://]host" or
    // "[scheme://]host:port" ("[address]" for IPv6). `port` serves when the setting names none;
    // 0 means the scheme's own.
    void SetServer(const std::optional<std::string>& host, int port);
    // Stores both only when both are given.
    void SetCredentials(const std::optional<std::string>& userName, const std::optional<std::string>& password);
    void SetLimits(const CTransportLimits& limits) { socket.SetLimits(limits); }
    void SetEvents(CUserInterface* events) { loop.SetEvents(events); }
    void SetOAuth(bool value) { oauth = value; }

    int Login();
    int Quit();
    int ReadReply(int step);

    int GetPort() const { return port; }
    ServerSecurity GetSecurity() const { return security; }
    const std::string& GetHost() const { return host; }
    const std::string& GetUserName() const { return userName; }
    const std::string& GetPassword() const { return password; }

    // The logged-in connection, for the mailbox commands (pop3_mailbox.h).
    CLoopChannel& Channel() { return socket; }

    // The last failure, its text in GetErrorText ("OK" before any): a POP3 server gives no reply
    // code.
    const CFailure& Failure() const { return failure; }
    const std::string& GetErrorText() const { return errorText; }
    // The failure's text names the mailbox already (the sign-in with a token).
    bool FailureNamesMailbox() const { return failureNamesMailbox; }
    // The server's last line, its line end taken off.
    const std::string& LastReply() const { return lastReply; }
    bool LoggedIn() const { return loggedIn != 0; }
    // Closes the connection without QUIT: the server undoes what the session marked for deletion.
    void Abandon();

private:
    int SendText(const std::string& text) { return socket.Send(text) == static_cast<long>(text.size()); }

    void Fail(CFailure why, bool namesMailbox = false);
    // Connects and, as the scheme asks, secures the connection; the greeting is read.
    int Open();
    // AUTH OAUTHBEARER or XOAUTH2 with the access token in `password`.
    bool OAuthLogin();
    // Which of the two the server offers (CAPA's SASL line); false when the connection failed.
    bool OAuthMechanisms(bool& bearer, bool& xoauth2);
    // The token was refused with `line`: ends the exchange and fails with the server's reason.
    void TokenRefused(std::string line, bool bearer, const std::string& server);
    // One line of the server's, its line end taken off; false when none came.
    bool ReadLine(std::string& line);

    int port;
    std::string host;
    ServerSecurity security = ServerSecurity::Plain;
    bool knownScheme = true;
    std::string setting;
    std::string userName;
    std::string password;
    CPollLoop loop;
    CLoopChannel socket;
    CFailure failure;
    std::string errorText = "OK";
    std::string lastReply;
    int loggedIn = 0;
    bool failureNamesMailbox = false;
    bool oauth = false;
};
