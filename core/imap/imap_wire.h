// imap/imap_wire.h: one connection to an IMAP server, opened and signed in by libcurl, then
// carrying the session's own commands.
//
// libcurl does what it does well and what is easy to get wrong: the connection (every address of
// the name), TLS (1.2 or later, the system's trust store with SSL_CERT_FILE and SSL_CERT_DIR
// honoured, the certificate checked for the name), STARTTLS with no way back to plain text, and
// the sign-in (CAPABILITY, SASL with an initial response where SASL-IR is offered: PLAIN, LOGIN
// and the others for a password, OAUTHBEARER (RFC 7628) else XOAUTH2 for an access token). It
// stops there (CURLOPT_CONNECT_ONLY): its own commands after sign-in cannot carry a literal, so a
// message body would pass through its line reader, and a line in a message could end a response.
// The session (imap_session.h) speaks from then on through Send and Receive.
//
// Nothing blocks the thread: libcurl's multi interface runs inside the poll loop (its sockets
// behind one epoll descriptor, its timer as the loop's deadline), and every wait afterwards is a
// wait of the loop, so the window's events run and `cancelled` is asked between slices.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "net/failure.h"
#include "net/poll_loop.h"
#include "net/reply_reader.h"
#include "net/server_address.h"
#include "net/socket.h"

struct CImapLogin {
    ServerSecurity security = ServerSecurity::Tls;   // Tls: imaps; StartTls: imap+starttls
    std::string host;
    int port = 0;
    std::string user;
    std::string secret;      // the password, or the access token
    bool oauth = false;
};

class CImapWire : public CPollClient {
public:
    CImapWire(CPollLoop& loop, CTransportLimits limits);
    ~CImapWire() override;
    CImapWire(const CImapWire&) = delete;
    CImapWire& operator=(const CImapWire&) = delete;

    // Connects and signs in; false with `failure` (its text names the server and what failed).
    bool Open(const CImapLogin& login, CFailure& failure);
    // All of `data`; false when the connection failed or Cancel came.
    bool Send(std::string_view data);
    // Up to `size` bytes, waiting at most `wait` for the first: the count, 0 when the server
    // closed the connection, -1 on failure, time-out (TimedOut()) or Cancel (Cancelled()).
    long Receive(char* buffer, std::size_t size, std::chrono::milliseconds wait);
    void Close();

    bool IsOpen() const { return easy != nullptr && socket >= 0; }
    bool TimedOut() const { return timedOut; }
    bool Cancelled() const { return cancelled && cancelled(); }
    // Asked between slices of every wait; true ends the wait with failure.
    void SetCancel(std::function<bool()> value) { cancelled = std::move(value); }
    const CTransportLimits& Limits() const { return limits; }
    void SetLimits(const CTransportLimits& value) { limits = value; }

    int Descriptor() const override;
    Wait Waiting() const override;
    void Serve(short revents) override;

private:
    // One step of libcurl's work on the sockets epoll says are ready, or on its timer.
    void Drive(bool timer);
    // Runs the loop until `done`, Cancel, or a time-out at `deadline`; false for either of those.
    bool WaitFor(short events, std::chrono::milliseconds wait);
    // The connection's options: the server, TLS, the sign-in, the waits, and the callbacks.
    void SetOptions(const CImapLogin& login);
    CFailure OpenFailure(int code, const CImapLogin& login);

    friend struct CImapWireCallbacks;   // libcurl's callbacks, in the source

    CPollLoop& loop;
    CTransportLimits limits;
    std::function<bool()> cancelled;
    void* multi = nullptr;   // libcurl's CURLM and CURL
    void* easy = nullptr;
    int epoll = -1;
    int socket = -1;
    bool opening = false;
    bool opened = false;
    int openResult = 0;
    Clock::time_point timer = Clock::time_point::max();
    short want = 0;
    Clock::time_point deadline = Clock::time_point::max();
    bool ready = false;
    bool timedOut = false;
    bool breathing = false;           // one slice of the loop asked for, so events run
    Clock::time_point lastBreath = Clock::now();
    char errorBuffer[256] = {};
    std::string lastContinuation;   // the server's last "+ ..." while signing in: a refused token's reason
    std::string lastRefusal;        // its last "TAG NO ..." / "TAG BAD ..."
};
