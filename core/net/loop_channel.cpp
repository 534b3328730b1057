/*
 * A socket client driven by a CPollLoop, with each step of a conversation run as one activity.
 * Connecting, the TLS handshake, sending and reading a reply are each started by a Start method
 * that sets `activity` and a deadline. The loop asks Waiting what to poll for and calls Serve when
 * the socket is ready or a slice has passed. Each step ends in Finish, which records an Event that
 * Report hands to the listener. Connect, Secure, Send and ReadReply start the same steps and run
 * the loop until the channel is idle. Bytes received past one reply wait in `unread` for the next.
 */
#include "net/loop_channel.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

// Registers with the loop for the channel's whole life; the destructor removes it, so the loop
// must outlive the channel.
CLoopChannel::CLoopChannel(CPollLoop& loop, CTransportLimits limits) : loop(loop), limits(limits)
{
    loop.Add(this);
}

CLoopChannel::~CLoopChannel()
{
    Close();
    loop.Remove(this);
}

bool CLoopChannel::Create()
{
    Close();
    lastError = 0;
    return true;
}

void CLoopChannel::Close()
{
    // TLS shutdown is sent only once the handshake finished; any unreported event is dropped, so
    // the listener never hears of an old connection after Close.
    if (tls && secured)
        tls->Shutdown();
    tls.reset();
    secured = false;
    tlsWants = 0;
    if (fd >= 0)
        ::close(fd);
    fd = -1;
    FreeAddresses();
    activity = Activity::Idle;
    deadline = Clock::time_point::max();
    reportPending = false;
    pending = {};
    output.clear();
    unread.clear();
    sendFailed = false;
}

void CLoopChannel::FreeAddresses()
{
    if (addresses)
        freeaddrinfo(addresses);
    addresses = next = nullptr;
}

// Only records the event; Report calls the listener later, from Serve or AwaitReport, so it never
// runs inside the Start call whose step ended at once.
void CLoopChannel::Finish(Event event)
{
    activity = Activity::Idle;
    deadline = Clock::time_point::max();
    report = event;
    reportPending = true;
}

CPollClient::Wait CLoopChannel::Waiting() const
{
    Wait wait;
    wait.slice = limits.slice;
    if (reportPending) {
        wait.now = true;
        return wait;
    }
    switch (activity) {
    case Activity::Idle:
        return wait;
    case Activity::Connecting:
    case Activity::Sending:
        wait.events = POLLOUT;
        break;
    case Activity::Handshaking:
        break;
    case Activity::Reading:
        wait.events = POLLIN;
        // Decrypted bytes held by the TLS session, or its closing alert, never make the socket
        // readable.
        wait.now = tls && tls->Pending();
        break;
    }
    // What TLS needs overrides the activity's own event: a TLS read may have to write first, and a
    // write may have to read.
    if (tlsWants)
        wait.events = tlsWants;
    wait.deadline = deadline;
    return wait;
}

void CLoopChannel::Serve(short revents)
{
    switch (activity) {
    case Activity::Idle:
        break;
    case Activity::Connecting:
        ServeConnect(revents);
        break;
    case Activity::Handshaking:
        ServeHandshake();
        break;
    case Activity::Sending:
        Flush();
        // Flush moves the deadline on after every chunk that goes out, so this times out a stalled
        // send, not a long one.
        if (activity == Activity::Sending && Clock::now() >= deadline) {
            lastError = ETIMEDOUT;
            sendFailed = true;
            pending = {};
            Finish(Event::SendFailed);
        }
        break;
    case Activity::Reading:
        ServeReply();
        break;
    }
    // A listener may start the next step, and that one may end at once (a reply already here):
    // its report follows right away instead of a slice later.
    while (activity == Activity::Idle && reportPending)
        Report();
}

// --- connecting ---------------------------------------------------------------------------------

void CLoopChannel::StartConnect(const std::string& host, int port)
{
    Close();
    activity = Activity::Connecting;
    if (int error = ResolveServer(host, port, addresses, &nameError); error != 0) {
        lastError = error;
        Finish(Event::ConnectFailed);
        return;
    }
    // Starts as ECONNREFUSED so an empty address list still reports a cause; otherwise the last
    // address tried sets it.
    lastError = ECONNREFUSED;
    next = addresses;
    TryAddresses();
}

// Tries each resolved address in turn: an immediate connect finishes, EINPROGRESS leaves the
// socket for the loop to watch until connectWait, and ServeConnect comes back here with the next
// address after a failure.
void CLoopChannel::TryAddresses()
{
    while (next) {
        addrinfo* a = next;
        next = a->ai_next;
        int s = OpenServerSocket(*a);
        if (s < 0) {
            lastError = errno;
            continue;
        }
        fd = s;
        if (connect(s, a->ai_addr, a->ai_addrlen) == 0) {
            SetConnected();
            return;
        }
        if (errno == EINPROGRESS) {
            deadline = Clock::now() + limits.connectWait;
            return;
        }
        lastError = errno;
        ::close(s);
        fd = -1;
    }
    FreeAddresses();
    Finish(Event::ConnectFailed);
}

void CLoopChannel::SetConnected()
{
    FreeAddresses();
    // Once connected the socket blocks, with a one-slice receive timeout, so a plain recv returns
    // within a slice; sends pass MSG_DONTWAIT to stay nonblocking.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    SetSliceTimeout(fd, SO_RCVTIMEO, limits.slice);
    lastError = 0;
    Finish(Event::Connected);
}

void CLoopChannel::ServeConnect(short revents)
{
    // Writability ends the wait; SO_ERROR says whether the connect succeeded, with errno as the
    // cause when getsockopt itself fails.
    if (revents != 0) {
        int error = 0;
        socklen_t length = sizeof error;
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0) {
            SetConnected();
            return;
        }
        lastError = error ? error : errno;
    } else if (Clock::now() >= deadline) {
        lastError = ETIMEDOUT;
    } else {
        return;
    }
    ::close(fd);
    fd = -1;
    TryAddresses();
}

bool CLoopChannel::Connect(const std::string& host, int port)
{
    StartConnect(host, port);
    AwaitReport();
    return report == Event::Connected;
}

// --- TLS ----------------------------------------------------------------------------------------

void CLoopChannel::StartTls(const std::string& host)
{
    // Bytes that came before the handshake are dropped so none is read as if it had come through
    // TLS.
    unread.clear();
    tls = std::make_unique<CTlsClient>();
    secured = false;
    tlsWants = 0;
    if (fd < 0 || activity == Activity::Connecting || !tls->Begin(fd, host)) {
        lastError = fd < 0 ? ENOTCONN : EPROTO;
        Finish(Event::SecureFailed);
        return;
    }
    activity = Activity::Handshaking;
    deadline = Clock::now() + limits.replyWait;
    ServeHandshake();
}

bool CLoopChannel::TlsWaits(CTlsClient::Io io)
{
    if (io == CTlsClient::Io::WantRead)
        tlsWants = POLLIN;
    else if (io == CTlsClient::Io::WantWrite)
        tlsWants = POLLOUT;
    else
        return false;
    return true;
}

void CLoopChannel::ServeHandshake()
{
    const CTlsClient::Io io = tls->Handshake();
    if (io == CTlsClient::Io::Done) {
        tlsWants = 0;
        secured = true;
        lastError = 0;
        Finish(Event::Secured);
        return;
    }
    // A handshake still waiting on the socket times out at the deadline; any result other than
    // Done or a wait fails as EPROTO.
    if (TlsWaits(io)) {
        if (Clock::now() < deadline)
            return;
        lastError = ETIMEDOUT;
    } else {
        lastError = EPROTO;
    }
    tlsWants = 0;
    Finish(Event::SecureFailed);
}

bool CLoopChannel::Secure(const std::string& host)
{
    StartTls(host);
    AwaitReport();
    return report == Event::Secured;
}

// --- sending ------------------------------------------------------------------------------------

void CLoopChannel::StartSend(std::string_view data) { BeginSend(data, true); }

void CLoopChannel::BeginSend(std::string_view data, bool keepCopy)
{
    if (fd < 0 || activity == Activity::Connecting) {
        lastError = ENOTCONN;
        Finish(Event::SendFailed);
        return;
    }
    // A failed send sticks: every later send fails at once, without touching the socket, until
    // Close or Create resets it.
    if (sendFailed) {
        Finish(Event::SendFailed);
        return;
    }
    // StartSend copies the data into `output` because its caller may free its buffer before the
    // loop drains it; Send waits for the result and needs no copy.
    if (keepCopy) {
        output.assign(data);
        data = output;
    }
    pending = data;
    activity = Activity::Sending;
    deadline = Clock::now() + limits.sendWait;
    Flush();
}

void CLoopChannel::Flush()
{
    while (!pending.empty()) {
        ssize_t n;
        if (tls) {
            std::size_t written = 0;
            const CTlsClient::Io io = tls->Write(pending.data(), pending.size(), written);
            if (io != CTlsClient::Io::Done && TlsWaits(io))
                return;
            tlsWants = 0;
            // Makes a failed TLS write report EPIPE; a plain send that wrote 0 bytes gets EPIPE
            // too.
            errno = EPIPE;
            n = io == CTlsClient::Io::Done ? static_cast<ssize_t>(written) : -1;
        } else {
            n = ::send(fd, pending.data(), pending.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        }
        if (n > 0) {
            pending.remove_prefix(static_cast<std::size_t>(n));
            deadline = Clock::now() + limits.sendWait;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;   // the loop waits for room
        lastError = n < 0 ? errno : EPIPE;
        sendFailed = true;
        pending = {};
        output.clear();
        Finish(Event::SendFailed);
        return;
    }
    output.clear();
    Finish(Event::Sent);
}

long CLoopChannel::Send(std::string_view data)
{
    // The caller's bytes go out as they stand: a chunk of a copy is not copied again.
    BeginSend(data, false);
    AwaitReport();
    return report == Event::Sent ? static_cast<long>(data.size()) : -1;
}

// --- replies ------------------------------------------------------------------------------------

void CLoopChannel::StartReply(ReplyShape shape, std::chrono::milliseconds wait)
{
    parser.Start(shape, limits.maxReplyBytes);
    // After a failed send only an answer already on its way (a server's parting complaint) counts.
    replyWait = sendFailed ? std::max(limits.slice, std::chrono::milliseconds(1)) : wait;
    activity = Activity::Reading;
    deadline = Clock::now() + replyWait;
    // Bytes already here may hold the whole reply; anything else is waited for by the loop, which
    // receives once the data is there rather than trying a receive that finds nothing first.
    if (!unread.empty())
        ServeReply();
}

bool CLoopChannel::WaitAlone(std::chrono::milliseconds timeout)
{
    // The socket's receive timeout is one slice: a shorter wait (a deadline near) is polled for.
    if (activity != Activity::Reading || reportPending || !unread.empty() || fd < 0 || tls ||
        timeout < limits.slice)
        return false;
    // One blocking recv (flags 0) in place of a poll; ServeReply then switches to MSG_DONTWAIT, so
    // only that first receive waits, for at most a slice.
    ServeReply(0);
    while (activity == Activity::Idle && reportPending)
        Report();
    return true;
}

void CLoopChannel::ServeReply(int flags)
{
    // Feeds the parser from `unread` first, one buffer at a time, and only then from the socket.
    char buffer[kReceiveStep];
    for (;;) {
        std::string_view step;
        std::string rest;   // of `unread`, behind the step taken from it
        if (!unread.empty()) {
            const std::size_t n = std::min(unread.size(), sizeof buffer);
            std::copy_n(unread.data(), n, buffer);
            rest = unread.substr(n);
            unread.clear();
            step = std::string_view(buffer, n);
        } else {
            if (fd < 0) {
                lastError = ENOTCONN;
                FinishReply(-1);
                return;
            }
            ssize_t n = Receive(buffer, sizeof buffer, flags);
            flags = MSG_DONTWAIT;
            if (n < 0 && errno == EINTR)
                continue;
            // No data yet: the loop waits on unless the deadline has passed.
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                if (Clock::now() >= deadline) {
                    lastError = ETIMEDOUT;
                    FinishReply(-1);
                }
                return;
            }
            if (n < 0) {
                lastError = errno;
                FinishReply(-1);
                return;
            }
            if (n == 0) {   // peer closed: what came so far is the reply
                FinishReply(static_cast<long>(parser.Reply().size()));
                return;
            }
            step = std::string_view(buffer, static_cast<std::size_t>(n));
        }
        // Each chunk restarts the reply wait, so replyWait bounds the silence between chunks, not
        // the whole reply.
        deadline = Clock::now() + replyWait;
        std::size_t used = 0;
        switch (parser.Feed(step, used)) {
        case CReplyParser::Status::Done:
            // What follows the finished reply, in this chunk and in `unread`, is kept for the next
            // reply so pipelined answers are not lost; after TooLong only the untouched rest is
            // kept.
            unread = std::string(step.substr(used)) + rest;
            FinishReply(static_cast<long>(parser.Reply().size()));
            return;
        case CReplyParser::Status::TooLong:
            unread = std::move(rest);
            FinishReply(-1);
            return;
        case CReplyParser::Status::More:
            unread = std::move(rest);
            break;
        }
    }
}

// Maps TLS results onto recv's conventions: a byte count, -1 with EAGAIN while TLS waits, 0 on a
// clean close, and -1 with ECONNRESET otherwise.
long CLoopChannel::Receive(char* buffer, std::size_t size, int flags)
{
    if (!tls)
        return ::recv(fd, buffer, size, flags);
    std::size_t got = 0;
    const CTlsClient::Io io = tls->Read(buffer, size, got);
    if (io == CTlsClient::Io::Done) {
        tlsWants = 0;
        return static_cast<long>(got);
    }
    if (TlsWaits(io)) {
        errno = EAGAIN;
        return -1;
    }
    tlsWants = 0;
    if (io == CTlsClient::Io::Closed)
        return 0;
    errno = ECONNRESET;
    return -1;
}

void CLoopChannel::FinishReply(long length)
{
    // A failure passes -1 but still hands over whatever the parser had gathered as the reply text.
    replyLength = length;
    reply = std::move(parser.Reply());
    Finish(Event::Replied);
}

long CLoopChannel::ReadReply(ReplyShape shape, std::chrono::milliseconds wait, std::string& out)
{
    // Blocking form of StartReply: runs the loop until the reply step ends and returns its length,
    // or -1.
    StartReply(shape, wait);
    AwaitReport();
    out = std::move(reply);
    return replyLength;
}

void CLoopChannel::AwaitReport()
{
    // Every activity has a deadline, so the loop always has something to wait for until it ends.
    loop.RunUntil([this] { return activity == Activity::Idle; });
    Report();
}

void CLoopChannel::Report()
{
    // Each event reaches the listener at most once; with no listener it is dropped.
    if (!reportPending)
        return;
    reportPending = false;
    if (listener)
        listener(report);
}
