// support/blocking_channel.h: one blocking TCP connection to a mail server over POSIX sockets, and
// the readers of whole replies from it. Tests and fuzz targets drive replies through it; the
// program itself uses CLoopChannel. The SMTP session's connection is a CLoopChannel (loop_channel.h), which keeps the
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

#include "net/reply_reader.h"
#include "net/socket.h"

class CUserInterface;

class CSocketChannel {
public:
    static constexpr std::size_t kReceiveStep = ::kReceiveStep;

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

// One whole reply into `reply`: its length, 0 when the peer closed before sending anything, -1
// on a receive failure or timeout (the channel's LastError says which).
long ReadWholeReply(CSocketChannel& channel, ReplyShape shape, std::chrono::milliseconds wait, std::string& reply);

// As the CFailure form, with the failure as its "%d:%s" text.
int JudgeSmtpReply(int step, long length, std::string& reply, std::string& lastReply, std::string& errorText);

// Reads one SMTP reply for `step`. 1 when its code is the step's; otherwise `errorText` becomes
// "%d:%s" with the code and the step's text, or text 2405 when nothing could be received (then
// `lastReply` is left as it was).
int ReadSmtpReply(CSocketChannel& channel, int step, std::string& lastReply, std::string& errorText,
                  std::chrono::milliseconds wait);
