// transport/pop3_session.h: the POP3 login that some servers want before they relay mail.
// Login sends USER and PASS (RFC 1939; the password travels in plain text) and keeps the
// connection open until Quit; nothing is read from the mailbox.
//
// A reply is one whole line; one that begins with "-ERR" (exactly) refuses the step, anything
// else accepts it. A server that hangs up instead of answering the greeting, USER or PASS has not
// let the client in, so that counts as the step's refusal; after QUIT a hang-up is as good as
// "+OK". Failure texts: 2350/2351/2352/2356 for the refused step, 2358 when no connection could
// be made, 2359 when a reply could not be received (or did not come within the wait). A user
// name or password holding CR, LF or NUL is never sent (it would start a command of its own):
// its step fails with its text.
#pragma once

#include <optional>
#include <string>

#include "transport/socket_channel.h"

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

    // Stores host and port only when a host is given.
    void SetServer(const std::optional<std::string>& host, int port);
    // Stores both only when both are given.
    void SetCredentials(const std::optional<std::string>& userName, const std::optional<std::string>& password);
    void SetLimits(const CTransportLimits& limits) { socket.SetLimits(limits); }
    void SetEvents(CUserInterface* events) { socket.SetEvents(events); }

    int Login();
    int Quit();
    int ReadReply(int step);

    int GetPort() const { return port; }
    const std::string& GetHost() const { return host; }
    const std::string& GetUserName() const { return userName; }
    const std::string& GetPassword() const { return password; }

    std::string errorText = "OK";
    std::string lastReply;
    int loggedIn = 0;

private:
    int SendText(const std::string& text) { return socket.Send(text) == static_cast<long>(text.size()); }

    int port;
    std::string host;
    std::string userName;
    std::string password;
    CSocketChannel socket;
};
