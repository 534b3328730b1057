// transport/socket_channel.h: one blocking TCP connection to a mail server over POSIX sockets, for
// the POP3 login. The SMTP session's connection is a CLoopChannel (loop_channel.h), which keeps the
// same rules without blocking, so sessions can share one thread.
//
// Every wait (connect, send, receive) lasts one short slice at a time; between slices the channel lets
// the user interface process its events, so the progress dialog repaints and sees Cancel while a
// socket waits. One thread, no locks. TCP_NODELAY is set: a copy goes out as a few writes and
// must not wait for the server's delayed acknowledgement.
//
// A wait that sees nothing for its limit (RFC 5321 4.5.3.2: 5 minutes for replies, 10 for the
// end of data) fails like a receive failure, with ETIMEDOUT as the error number. The limits are
// injectable so tests can run with short ones.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

class CUserInterface;
struct addrinfo;

// The addresses of `host` (a name, a dotted IPv4 or an IPv6 address) for a TCP connection to
// `port`: 0 with `found` to be released with freeaddrinfo, else the error number to report.
// `nameError`, when given, receives the resolver's EAI_ code of a name that did not resolve.
int ResolveServer(const std::string& host, int port, addrinfo*& found, int* nameError = nullptr);
// A non-blocking TCP socket for `address`, TCP_NODELAY set: a copy goes out as a few writes and
// must not wait for the server's delayed acknowledgement. -1 with errno set on failure.
int OpenServerSocket(const addrinfo& address);
// Makes a blocking call of `option` (SO_RCVTIMEO, SO_SNDTIMEO) on `fd` give up after one slice.
void SetSliceTimeout(int fd, int option, std::chrono::milliseconds slice);

struct CTransportLimits {
    std::chrono::milliseconds connectWait{std::chrono::minutes(5)};
    std::chrono::milliseconds replyWait{std::chrono::minutes(5)};
    std::chrono::milliseconds dataEndWait{std::chrono::minutes(10)};
    std::chrono::milliseconds sendWait{std::chrono::minutes(10)};   // a peer that stops reading
    std::chrono::milliseconds slice{50};                             // events run between slices
    std::size_t maxReplyBytes = 64 * 1024;  // longer replies are cut (and the rest drained)
};

class CSocketChannel {
public:
    static constexpr std::size_t kReceiveStep = 1024;

    explicit CSocketChannel(CUserInterface* events = nullptr, CTransportLimits limits = {});
    ~CSocketChannel();
    CSocketChannel(const CSocketChannel&) = delete;
    CSocketChannel& operator=(const CSocketChannel&) = delete;

    // Prepares a fresh connection (closing any open one). The socket itself is made by Connect,
    // once name resolution has said which address family to use; true unless the process can
    // make no socket at all.
    bool Create();
    // Resolves `host` (a name, a dotted IPv4 or an IPv6 address) and connects to the first
    // address that answers. False on failure, with LastError() set.
    bool Connect(const std::string& host, int port);
    // Sends all of `data` or fails: the length on success, -1 on failure.
    long Send(std::string_view data);
    // Receives up to `size` bytes (bytes handed back by Unread come first). The count received,
    // 0 when the peer closed the connection, -1 on failure or when `wait` passed without data.
    long Receive(char* buffer, std::size_t size, std::chrono::milliseconds wait);
    // Hands bytes back to be received again before anything new: what a reader took beyond the
    // end of the reply it was after.
    void Unread(std::string_view bytes);
    void Close();

    bool IsOpen() const { return fd >= 0; }
    int LastError() const { return lastError; }
    const CTransportLimits& Limits() const { return limits; }
    void SetLimits(const CTransportLimits& value);
    void SetEvents(CUserInterface* value) { events = value; }

private:
    using Clock = std::chrono::steady_clock;

    // Waits until `fd` is ready for `what` (POLLIN/POLLOUT); false after `wait` or on error.
    bool WaitFor(short what, std::chrono::milliseconds wait);
    // A blocking call came back empty after one slice: false (ETIMEDOUT) once `deadline` has
    // passed, else lets events run and returns true to go on waiting.
    bool SliceEnded(Clock::time_point deadline);
    // Sets the slice as the socket's send and receive timeout.
    void ApplySlice();

    int fd = -1;
    int lastError = 0;
    std::string unread;
    // A send that failed leaves the peer with part of a command or message: nothing more can be
    // sent, and waiting for an answer to it would only add the full reply limit to a dead run.
    bool sendFailed = false;
    CUserInterface* events;
    CTransportLimits limits;
};
