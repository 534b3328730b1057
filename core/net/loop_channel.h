// net/loop_channel.h: one TCP connection to a mail server, served by a poll loop.
//
// The socket never blocks. A connect, a send or a reply is started and then finishes while the
// loop runs, whoever runs it; the owner hears of the end through its listener, from inside the
// loop and never from the call that started it, so an owner can start its next step from the
// listener. The blocking forms (Connect, Send, ReadReply) start one, run the loop until it is over
// (other connections on the same loop go on meanwhile) and report it before they return; they are
// not for use from a listener.
//
// The rules are those of CSocketChannel: TCP_NODELAY, every address of the name tried in turn,
// whole replies read in 1024-byte receives (reply_reader.h), bytes beyond a reply kept for the
// next, waits limited by CTransportLimits and failing like receive failures with ETIMEDOUT, and
// after a failed send nothing more is sent and a reply is only waited for one slice.
//
// StartTls turns the open connection into a TLS session (tls_client.h); from then on every send
// and reply goes through it. The handshake is served by the loop like a reply, within the reply
// wait.
#pragma once

#include <sys/socket.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "net/poll_loop.h"
#include "net/reply_reader.h"
#include "net/socket.h"
#include "net/tls_client.h"

struct addrinfo;

class CLoopChannel : public CPollClient {
public:
    enum class Event { Connected, ConnectFailed, Sent, SendFailed, Replied, Secured, SecureFailed };

    explicit CLoopChannel(CPollLoop& loop, CTransportLimits limits = {});
    ~CLoopChannel() override;
    CLoopChannel(const CLoopChannel&) = delete;
    CLoopChannel& operator=(const CLoopChannel&) = delete;

    void SetListener(std::function<void(Event)> value) { listener = std::move(value); }

    // Prepares a fresh connection (closing any open one); true unless the process can make no
    // socket at all.
    bool Create();
    // Resolves `host` (at once: the name service has no non-blocking form) and starts connecting
    // to its first address; Connected or ConnectFailed follows.
    void StartConnect(const std::string& host, int port);
    // Starts sending `data`, kept in the channel's buffer; Sent or SendFailed follows.
    void StartSend(std::string_view data);
    // Starts reading one whole reply of `shape`, waiting at most `wait` for each step of it;
    // Replied follows, with ReplyLength and Reply.
    void StartReply(ReplyShape shape, std::chrono::milliseconds wait);
    // Starts a TLS handshake with the server reached as `host`; Secured or SecureFailed follows
    // (Tls() says why it failed). Unread bytes are dropped: nothing the server sent before the
    // handshake may pass for a reply after it.
    void StartTls(const std::string& host);

    // The blocking forms: the result of each, as CSocketChannel gives it.
    bool Connect(const std::string& host, int port);
    long Send(std::string_view data);
    long ReadReply(ReplyShape shape, std::chrono::milliseconds wait, std::string& reply);
    bool Secure(const std::string& host);

    void Close();
    bool IsOpen() const { return fd >= 0 && activity != Activity::Connecting; }
    int LastError() const { return lastError; }
    // The resolver's EAI_ code when the last connect failed on the name; 0 otherwise.
    int NameError() const { return nameError; }
    // The last reply: its length, 0 when the peer closed before sending anything, -1 when it
    // could not be received (LastError says why).
    long ReplyLength() const { return replyLength; }
    std::string& Reply() { return reply; }
    // The TLS session since StartTls (also a failed one, which says why); null before.
    const CTlsClient* Tls() const { return tls.get(); }
    bool Secured() const { return tls && secured; }
    const CTransportLimits& Limits() const { return limits; }
    void SetLimits(const CTransportLimits& value) { limits = value; }

    int Descriptor() const override { return fd; }
    Wait Waiting() const override;
    void Serve(short revents) override;
    bool WaitAlone(std::chrono::milliseconds timeout) override;

private:
    enum class Activity { Idle, Connecting, Handshaking, Sending, Reading };

    // Tries the addresses from `next` on until one connects or is under way.
    void TryAddresses();
    void ServeConnect(short revents);
    void ServeHandshake();
    // One receive: through the TLS session once there is one. As recv: the count, 0 when the
    // peer closed, -1 with errno (EAGAIN when nothing is there yet).
    long Receive(char* buffer, std::size_t size, int flags);
    // Notes what a TLS call waits for; true when it waits (rather than failed).
    bool TlsWaits(CTlsClient::Io io);
    // Starts sending `data`, from a copy of it or (for the blocking form, whose caller waits) as
    // it stands.
    void BeginSend(std::string_view data, bool keepCopy);
    // Sends what is pending until done, failed or the socket is full.
    void Flush();
    // `flags` 0 lets the first receive wait for one slice (the socket's receive timeout).
    void ServeReply(int flags = MSG_DONTWAIT);
    // Once connected: the socket blocks for at most one slice in a receive that asks it to (the
    // rest pass MSG_DONTWAIT).
    void SetConnected();
    // Ends the activity; the listener hears `event` from the loop.
    void Finish(Event event);
    void FinishReply(long length);
    // The blocking forms' end: runs the loop until the activity is over, then reports it.
    void AwaitReport();
    // Tells the listener how the last activity ended, once.
    void Report();
    void FreeAddresses();

    CPollLoop& loop;
    CTransportLimits limits;
    std::function<void(Event)> listener;
    int fd = -1;
    int lastError = 0;
    int nameError = 0;
    bool sendFailed = false;
    Activity activity = Activity::Idle;
    Clock::time_point deadline = Clock::time_point::max();
    bool reportPending = false;
    Event report = Event::Connected;

    std::unique_ptr<CTlsClient> tls;
    bool secured = false;
    short tlsWants = 0;                  // POLLIN/POLLOUT a TLS call waits for, else 0

    addrinfo* addresses = nullptr;
    addrinfo* next = nullptr;

    std::string output;                  // owned bytes of a started send
    std::string_view pending;            // what is left to send: in `output` or the caller's
    std::chrono::milliseconds replyWait{0};
    CReplyParser parser;
    std::string unread;                  // received beyond the last reply
    std::string reply;
    long replyLength = 0;
};
