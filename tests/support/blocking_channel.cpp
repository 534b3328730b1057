/*
 * Carries out the blocking channel. Connect tries each resolved address with a connect polled one
 * slice at a time, then makes the socket blocking with the slice as its send and receive timeout.
 * From then on, each send or recv returns after at most one slice, and SliceEnded decides whether
 * to wait on, letting events run in between. Bytes handed back by Unread are served before the
 * socket. ReadWholeReply feeds receives into a CReplyParser and hands back the excess, and
 * ReadSmtpReply judges the result.
 */
#include "support/blocking_channel.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "platform/user_interface.h"


CSocketChannel::CSocketChannel(CUserInterface* events, CTransportLimits limits)
    : events(events), limits(limits)
{
}

CSocketChannel::~CSocketChannel() { Close(); }

// No socket is made here; only the old connection and the error are cleared.
bool CSocketChannel::Create()
{
    Close();
    lastError = 0;
    return true;
}

bool CSocketChannel::Connect(const std::string& host, int port)
{
    // Closing first drops any previous socket, its unread bytes and its failed-send state.
    Close();
    addrinfo* found = nullptr;
    if (int error = ResolveServer(host, port, found); error != 0) {
        lastError = error;
        return false;
    }
    // This is the error left when the address list is empty, so a false return always carries a
    // nonzero error.
    lastError = ECONNREFUSED;
    for (addrinfo* a = found; a; a = a->ai_next) {
        int s = OpenServerSocket(*a);
        if (s < 0) {
            lastError = errno;
            continue;
        }
        // fd is set before connecting because WaitFor polls fd.
        fd = s;
        if (connect(s, a->ai_addr, a->ai_addrlen) == 0)
            break;
        // A connect still in progress reports EINPROGRESS; once the socket is writable, SO_ERROR
        // says whether the connect succeeded.
        if (errno == EINPROGRESS && WaitFor(POLLOUT, limits.connectWait)) {
            int error = 0;
            socklen_t length = sizeof error;
            if (getsockopt(s, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0)
                break;
            // The error comes from SO_ERROR, or from errno when getsockopt itself failed.
            lastError = error ? error : errno;
        } else if (errno != EINPROGRESS) {
            lastError = errno;
        }
        ::close(s);
        fd = -1;
    }
    freeaddrinfo(found);
    if (fd < 0)
        return false;
    // From here on the calls block for one slice at a time: a reply that is already there costs
    // one receive, and events still run between slices.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    ApplySlice();
    lastError = 0;
    return true;
}

bool CSocketChannel::WaitFor(short what, std::chrono::milliseconds wait)
{
    const auto deadline = Clock::now() + wait;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            lastError = ETIMEDOUT;
            return false;
        }
        pollfd p{fd, what, 0};
        // Each poll waits one slice or the time left, whichever is shorter, and at least 1 ms.
        // With 3 ms left and a 100 ms slice it waits 3 ms; a zero slice limit would otherwise make
        // poll return at once and spin.
        int slice = static_cast<int>(std::min(left, limits.slice).count());
        int rc = poll(&p, 1, std::max(slice, 1));
        if (rc > 0)
            return true;   // ready, or an error/hang-up the next call reports
        if (rc < 0 && errno != EINTR) {
            lastError = errno;
            return false;
        }
        if (events)
            events->ProcessEvents();
    }
}

long CSocketChannel::Send(std::string_view data)
{
    if (fd < 0) {
        lastError = ENOTCONN;
        return -1;
    }
    // After a failed send every later send fails at once, keeping the error of the first failure.
    if (sendFailed)
        return -1;
    std::size_t sent = 0;
    auto deadline = Clock::now() + limits.sendWait;
    while (sent < data.size()) {
        ssize_t n = ::send(fd, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (n > 0) {
            sent += static_cast<std::size_t>(n);
            // The deadline restarts after any progress, so sendWait bounds a stall, not the whole
            // transfer.
            deadline = Clock::now() + limits.sendWait;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        // EAGAIN here means the socket's send timeout of one slice ran out with nothing sent.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && SliceEnded(deadline))
            continue;
        // A send that returns 0 is reported as EPIPE. An EAGAIN past the deadline keeps the
        // ETIMEDOUT that SliceEnded set.
        if (n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
            lastError = n < 0 ? errno : EPIPE;
        sendFailed = true;
        return -1;
    }
    return static_cast<long>(data.size());
}

long CSocketChannel::Receive(char* buffer, std::size_t size, std::chrono::milliseconds wait)
{
    if (!unread.empty()) {
        // Handed-back bytes are returned without touching the socket, even when there are fewer
        // than `size`.
        std::size_t n = std::min(size, unread.size());
        std::memcpy(buffer, unread.data(), n);
        unread.erase(0, n);
        return static_cast<long>(n);
    }
    if (fd < 0) {
        lastError = ENOTCONN;
        return -1;
    }
    // After a failed send only an answer already on its way (a server's parting complaint) counts.
    const auto deadline = Clock::now() + (sendFailed ? std::chrono::milliseconds(0) : wait);
    for (;;) {
        ssize_t n = ::recv(fd, buffer, size, 0);
        if (n >= 0)
            return static_cast<long>(n);
        if (errno == EINTR)
            continue;
        // recv blocks for one slice before EAGAIN, so a zero deadline after a failed send still
        // waits that one slice.
        if ((errno == EAGAIN || errno == EWOULDBLOCK) && SliceEnded(deadline))
            continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK)
            lastError = errno;
        return -1;
    }
}

bool CSocketChannel::SliceEnded(Clock::time_point deadline)
{
    if (Clock::now() >= deadline) {
        lastError = ETIMEDOUT;
        return false;
    }
    if (events)
        events->ProcessEvents();
    return true;
}

void CSocketChannel::ApplySlice()
{
    if (fd < 0)
        return;
    SetSliceTimeout(fd, SO_RCVTIMEO, limits.slice);
    SetSliceTimeout(fd, SO_SNDTIMEO, limits.slice);
}

void CSocketChannel::SetLimits(const CTransportLimits& value)
{
    limits = value;
    ApplySlice();
}

// Inserting at the front puts these bytes before any earlier handed-back ones.
void CSocketChannel::Unread(std::string_view bytes) { unread.insert(0, bytes); }

void CSocketChannel::Close()
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
    // Clearing these lets the next connection start without stale bytes or a failed-send block.
    unread.clear();
    sendFailed = false;
}

long ReadWholeReply(CSocketChannel& channel, ReplyShape shape, std::chrono::milliseconds wait, std::string& reply)
{
    CReplyParser parser;
    // The parser reports TooLong once the reply passes the limit's maxReplyBytes.
    parser.Start(shape, channel.Limits().maxReplyBytes);
    char buffer[CSocketChannel::kReceiveStep];
    for (;;) {
        const long n = channel.Receive(buffer, sizeof buffer, wait);
        if (n == 0)   // peer closed: what came so far is the reply
            break;
        if (n < 0) {
            // On a failure the partial text received so far still goes to `reply`.
            reply = std::move(parser.Reply());
            return -1;
        }
        std::size_t used = 0;
        const auto status = parser.Feed(std::string_view(buffer, static_cast<std::size_t>(n)), used);
        if (status == CReplyParser::Status::TooLong) {
            reply = std::move(parser.Reply());
            return -1;
        }
        if (status == CReplyParser::Status::Done) {
            // `used` is what the reply took. For example, 100 bytes received with the reply ending
            // at byte 60 leave 40 bytes for the next reader.
            channel.Unread(std::string_view(buffer + used, static_cast<std::size_t>(n) - used));
            break;
        }
    }
    reply = std::move(parser.Reply());
    // When the peer closed before sending anything, the reply is empty and 0 is returned.
    return static_cast<long>(reply.size());
}

int JudgeSmtpReply(int step, long length, std::string& reply, std::string& lastReply, std::string& errorText)
{
    CFailure failure;
    // This calls the overload that takes a CFailure, keeping only its text, and only when the
    // reply was not accepted.
    const int accepted = JudgeSmtpReply(step, length, reply, lastReply, failure);
    if (!accepted)
        errorText = std::move(failure.text);
    return accepted;
}

int ReadSmtpReply(CSocketChannel& channel, int step, std::string& lastReply, std::string& errorText,
                  std::chrono::milliseconds wait)
{
    std::string reply;
    const long length = ReadWholeReply(channel, ReplyShape::Smtp, wait, reply);
    return JudgeSmtpReply(step, length, reply, lastReply, errorText);
}
