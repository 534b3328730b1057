/*
 * Scripted test servers on the loopback address. A CScript is an ordered list of steps built by
 * chained calls, and each CScriptedServer plays its own copy on a worker thread: it accepts one
 * connection, runs the steps in order, then goes on recording what the client sends until the
 * client hangs up. Everything read goes into `received` under `lock`. `cursor` marks how far the
 * steps have consumed it, so each wait matches only bytes that arrived after the previous match.
 * Several servers can share one listener, each taking one connection from it, and a single
 * 20-second deadline bounds each server's whole run.
 */
#include "support/scripted_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/ssl.h>

namespace {
constexpr auto kSafetyLimit = 20s;   // a test that forgets to close its client still ends
}

CScript& CScript::Send(std::string text)
{
    steps.push_back({CServerStep::Kind::Send, {std::move(text)}, 0ms});
    return *this;
}

CScript& CScript::SendPieces(std::vector<std::string> pieces, std::chrono::milliseconds gap)
{
    steps.push_back({CServerStep::Kind::Send, std::move(pieces), gap});
    return *this;
}

// One piece per byte, so with a nonzero `gap` the client sees the text trickle in; "OK" with 10 ms
// becomes "O", a 10 ms pause, then "K".
CScript& CScript::SendBytewise(const std::string& text, std::chrono::milliseconds gap)
{
    std::vector<std::string> pieces;
    for (char c : text)
        pieces.emplace_back(1, c);
    return SendPieces(std::move(pieces), gap);
}

CScript& CScript::Line()
{
    steps.push_back({CServerStep::Kind::Line, {}, 0ms});
    return *this;
}

CScript& CScript::Lines(int n)
{
    for (int i = 0; i < n; ++i)
        Line();
    return *this;
}

CScript& CScript::Serve(std::function<std::string(const std::string&)> answer)
{
    CServerStep step{CServerStep::Kind::Serve, {}, 0ms};
    step.answer = std::move(answer);
    steps.push_back(std::move(step));
    return *this;
}

CScript& CScript::Data()
{
    steps.push_back({CServerStep::Kind::Data, {}, 0ms});
    return *this;
}

CScript& CScript::Close()
{
    steps.push_back({CServerStep::Kind::Close, {}, 0ms});
    return *this;
}

CScript& CScript::Hang()
{
    steps.push_back({CServerStep::Kind::Hang, {}, 0ms});
    return *this;
}

CScript& CScript::Pause(std::chrono::milliseconds length)
{
    steps.push_back({CServerStep::Kind::Pause, {}, length});
    return *this;
}

CScript& CScript::Await(std::function<bool()> ready)
{
    steps.push_back({CServerStep::Kind::Await, {}, 0ms, std::move(ready)});
    return *this;
}

CScript& CScript::Tls(std::string certificate, std::string key, int maxVersion)
{
    CServerStep step{CServerStep::Kind::Tls, {std::move(certificate), std::move(key)}, 0ms};
    step.version = maxVersion;
    steps.push_back(std::move(step));
    return *this;
}

CScript& CScript::TlsClose()
{
    steps.push_back({CServerStep::Kind::TlsClose, {}, 0ms});
    return *this;
}

// A greeting, then replies in this order: 500 to the first line, 504 three times, then 250.
CScript SmtpOpeningWithoutAuth()
{
    CScript s;
    s.Send("220 test ESMTP\r\n")
        .Reply("500 EHLO not understood")
        .Reply("504 no CRAM-MD5")
        .Reply("504 no LOGIN")
        .Reply("504 no LOGIN PLAIN")
        .Reply("250 hello");
    return s;
}

// Binding to port 0 on loopback lets the kernel pick a free port, which getsockname then reports
// in `port`; any setup failure throws.
CScriptedServer::CScriptedServer(CScript script, bool ipv6) : script(std::move(script))
{
    listener = socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0)
        throw std::runtime_error("scripted server: socket");
    int one = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_storage address{};
    socklen_t length;
    if (ipv6) {
        auto* a6 = reinterpret_cast<sockaddr_in6*>(&address);
        a6->sin6_family = AF_INET6;
        a6->sin6_addr = in6addr_loopback;
        length = sizeof *a6;
    } else {
        auto* a4 = reinterpret_cast<sockaddr_in*>(&address);
        a4->sin_family = AF_INET;
        a4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        length = sizeof *a4;
    }
    // Non-blocking: servers sharing it each try to accept, and all but one find nothing.
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), length) != 0 || listen(listener, 16) != 0 ||
        fcntl(listener, F_SETFL, O_NONBLOCK) != 0)
        throw std::runtime_error("scripted server: bind/listen");
    getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    port = ntohs(ipv6 ? reinterpret_cast<sockaddr_in6*>(&address)->sin6_port
                      : reinterpret_cast<sockaddr_in*>(&address)->sin_port);
    worker = std::thread([this] { Run(); });
}

// Shares the first server's listener and port without owning them, so only the first server closes
// the listener; the first must therefore outlive this one.
CScriptedServer::CScriptedServer(CScript script, const CScriptedServer& first)
    : script(std::move(script)), ownsListener(false), listener(first.listener), port(first.port)
{
    worker = std::thread([this] { Run(); });
}

// The worker is joined before the TLS objects and sockets are freed, so it never uses them after
// release; if HangUp or Close already ran, `connection` is -1 and is not closed twice.
CScriptedServer::~CScriptedServer()
{
    stop = true;
    if (worker.joinable())
        worker.join();
    if (tls)
        SSL_free(tls);
    if (tlsContext)
        SSL_CTX_free(tlsContext);
    if (connection >= 0)
        close(connection);
    if (ownsListener)
        close(listener);
}

// A nonzero `maxVersion` limits the handshake to TLS 1.0 up to that version. Any plaintext still
// unread is skipped: the "<TLS>" marker is appended and `cursor` moves past it, so later waits
// match only decrypted bytes.
bool CScriptedServer::StartTls(const std::string& certificate, const std::string& key, int maxVersion)
{
    tlsContext = SSL_CTX_new(TLS_server_method());
    if (tlsContext && maxVersion) {
        // An old protocol is only spoken at the lowest security level.
        SSL_CTX_set_security_level(tlsContext, 0);
        SSL_CTX_set_min_proto_version(tlsContext, TLS1_VERSION);
        SSL_CTX_set_max_proto_version(tlsContext, maxVersion);
    }
    if (!tlsContext || SSL_CTX_use_certificate_chain_file(tlsContext, certificate.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(tlsContext, key.c_str(), SSL_FILETYPE_PEM) != 1)
        return false;
    tls = SSL_new(tlsContext);
    SSL_set_fd(tls, connection);
    // A client that never answers must not hold the server past the test.
    timeval wait{5, 0};
    setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    const bool accepted = SSL_accept(tls) == 1;
    std::lock_guard<std::mutex> guard(lock);
    received += "<TLS>";
    cursor = received.size();
    return accepted;
}

// MSG_NOSIGNAL keeps a client that has already closed from raising SIGPIPE in the test process;
// short or failed writes are not checked.
void CScriptedServer::Write(const std::string& bytes)
{
    if (tls)
        SSL_write(tls, bytes.data(), static_cast<int>(bytes.size()));
    else
        send(connection, bytes.data(), bytes.size(), MSG_NOSIGNAL);
}

// Blocks until the script and the trailing drain are done, so the result is the complete
// transcript; ReceivedSoFar below returns at once without waiting.
std::string CScriptedServer::Received()
{
    if (worker.joinable())
        worker.join();
    std::lock_guard<std::mutex> guard(lock);
    return received;
}

std::string CScriptedServer::ReceivedSoFar()
{
    std::lock_guard<std::mutex> guard(lock);
    return received;
}

// Reads what is there (waiting up to timeoutMs); false once the peer has closed.
bool CScriptedServer::Pump(int timeoutMs)
{
    if (peerClosed)
        return false;
    pollfd p{connection, POLLIN, 0};
    // TLS may already hold decrypted bytes that poll cannot see on the socket, so SSL_pending is
    // checked first; a poll timeout counts as "still open".
    if (!(tls && SSL_pending(tls) > 0) && poll(&p, 1, timeoutMs) <= 0)
        return true;
    char buffer[65536];
    ssize_t n = tls ? SSL_read(tls, buffer, sizeof buffer) : recv(connection, buffer, sizeof buffer, 0);
    if (n <= 0) {
        peerClosed = true;
        return false;
    }
    std::lock_guard<std::mutex> guard(lock);
    received.append(buffer, static_cast<std::size_t>(n));
    return true;
}

// Advances `cursor` just past the first `what` found; returns false on stop, on the deadline, or
// once the peer has closed without sending it.
bool CScriptedServer::WaitFor(const std::string& what, bool isData)
{
    const auto deadline = std::chrono::steady_clock::now() + kSafetyLimit;
    while (!stop && std::chrono::steady_clock::now() < deadline) {
        {
            std::lock_guard<std::mutex> guard(lock);
            // The "\r\n" that ended the DATA line also begins the terminator of an empty section.
            std::size_t from = isData && cursor >= 2 ? cursor - 2 : cursor;
            std::size_t at = received.find(what, from);
            if (at != std::string::npos) {
                cursor = at + what.size();
                return true;
            }
        }
        if (!Pump(20))
            return false;
    }
    return false;
}

// Loops one command at a time until QUIT (true) or a hang-up or lost connection (false). After a
// reply starting with 354, it hands the whole DATA section, terminator included, to the same
// `answer` callback and writes its result as the closing reply.
bool CScriptedServer::ServeSmtp(const CServerStep& step)
{
    for (;;) {
        std::size_t from;
        {
            std::lock_guard<std::mutex> guard(lock);
            from = cursor;
        }
        if (!WaitFor("\n", false))
            return false;
        std::string line;
        {
            std::lock_guard<std::mutex> guard(lock);
            line = received.substr(from, cursor - from);
            // Bytes already received past this line mean the client sent further commands before
            // getting this reply; `unasked` counts such lines.
            if (received.size() > cursor)
                ++unasked;
        }
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
            line.pop_back();
        if (line == "QUIT") {
            Write("221 bye\r\n");
            return true;
        }
        std::string answer = step.answer(line);
        if (answer == CScript::kHangUp)
            return HangUp();
        Write(answer);
        if (answer.rfind("354", 0) != 0)
            continue;
        {
            std::lock_guard<std::mutex> guard(lock);
            from = cursor;
        }
        if (!WaitFor("\r\n.\r\n", true))
            return false;
        std::string section;
        {
            std::lock_guard<std::mutex> guard(lock);
            section = received.substr(from, cursor - from);
        }
        const std::string closing = step.answer(section);
        if (closing == CScript::kHangUp)
            return HangUp();
        Write(closing);
    }
}

// Returns false so Run stops the script; `peerClosed` makes the trailing drain end at once.
bool CScriptedServer::HangUp()
{
    close(connection);
    connection = -1;
    peerClosed = true;
    return false;
}

void CScriptedServer::Run()
{
    const auto deadline = std::chrono::steady_clock::now() + kSafetyLimit;
    // The listener is non-blocking, so when several servers share it, the ones that lose a race
    // for the same connection get -1 from accept4 and keep polling until one is theirs or the
    // deadline passes.
    while (connection < 0 && !stop && std::chrono::steady_clock::now() < deadline) {
        pollfd p{listener, POLLIN, 0};
        if (poll(&p, 1, 20) > 0)
            connection = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);   // blocking, unlike the listener
    }
    // Without a connection the steps are never run and nothing is recorded.
    if (connection < 0)
        return;
    bool open = true;
    for (const CServerStep& step : script.steps) {
        if (!open || stop)
            break;
        switch (step.kind) {
        case CServerStep::Kind::Send:
            for (std::size_t i = 0; i < step.pieces.size(); ++i) {
                if (i > 0 && step.gap.count() > 0)
                    std::this_thread::sleep_for(step.gap);
                Write(step.pieces[i]);
            }
            break;
        case CServerStep::Kind::Line:
            open = WaitFor("\n", false);
            break;
        case CServerStep::Kind::Data:
            open = WaitFor("\r\n.\r\n", true);
            break;
        case CServerStep::Kind::Close:
            close(connection);
            connection = -1;
            // Returns at once, skipping the drain, so nothing sent after this point is recorded.
            return;
        case CServerStep::Kind::Hang:
            open = false;   // nothing more is sent; the drain below still records
            break;
        case CServerStep::Kind::Pause:
            std::this_thread::sleep_for(step.gap);
            break;
        case CServerStep::Kind::Tls:
            open = StartTls(step.pieces[0], step.pieces[1], step.version);
            break;
        case CServerStep::Kind::TlsClose:
            if (tls)
                SSL_shutdown(tls);
            break;
        case CServerStep::Kind::Serve:
            open = ServeSmtp(step);
            break;
        case CServerStep::Kind::Await:
            // Keeps recording in 5 ms slices until the test's predicate holds, the peer closes, or
            // the shared deadline passes; the next step then runs even if the predicate never
            // held.
            while (open && !stop && std::chrono::steady_clock::now() < deadline && !step.until())
                open = Pump(5);
            break;
        }
    }
    // Record everything else the client sends until it hangs up.
    while (!stop && std::chrono::steady_clock::now() < deadline && Pump(20)) {
    }
}
