// scripted_server.h: an in-process loopback server for wire tests. It accepts one connection on
// a free port of 127.0.0.1 (or ::1), answers from a script on its own thread and records every
// byte it receives, until the client closes the connection.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

struct CServerStep {
    enum class Kind { Send, Line, Data, Close, Hang, Pause, Await, Tls, TlsClose, Serve };
    Kind kind;
    std::vector<std::string> pieces;     // Send: one write each; Tls: certificate and key files
    std::chrono::milliseconds gap{0};    // Send: pause before every piece but the first; Pause: its length
    std::function<bool()> until = {};    // Await: what it waits for
    // Serve: the answer to a command line (without its line end), or to a whole DATA section.
    std::function<std::string(const std::string&)> answer = {};
    int version = 0;                     // Tls: the highest version spoken, 0 for any
};

struct ssl_st;
struct ssl_ctx_st;

// Builds a script: what the server sends and what it waits for in between.
class CScript {
public:
    CScript& Send(std::string text);
    // One write per piece, `gap` apart: a reply split across packets.
    CScript& SendPieces(std::vector<std::string> pieces, std::chrono::milliseconds gap);
    CScript& SendBytewise(const std::string& text, std::chrono::milliseconds gap);
    CScript& Line();        // waits for the next line from the client
    CScript& Lines(int n);  // waits for n lines, answering none: a client must send them unasked
    CScript& Data();        // waits for the end of a DATA section ("\r\n.\r\n")
    CScript& Reply(const std::string& line) { return Line().Send(line + "\r\n"); }
    CScript& DataReply(const std::string& line) { return Data().Send(line + "\r\n"); }
    CScript& Close();       // drops the connection
    CScript& Hang();        // answers nothing more and keeps the connection open
    CScript& Pause(std::chrono::milliseconds length);
    // Waits until `ready` holds (asked every few milliseconds, from the server's thread), still
    // recording what arrives: a server that answers only once something else has happened.
    CScript& Await(std::function<bool()> ready);
    // Accepts a TLS handshake with the certificate and key in the PEM files `certificate` and
    // `key`; from then on every byte goes through TLS, and what arrives is recorded decrypted
    // after a "<TLS>" mark. A failed handshake ends the script.
    // `maxVersion` (TLS1_2_VERSION, ...; 0 for any) caps what the server speaks.
    CScript& Tls(std::string certificate, std::string key, int maxVersion = 0);
    // Sends TLS's closing alert and keeps the connection open.
    CScript& TlsClose();
    // From here on a small SMTP server: every command line gets `answer(line)`, and after an
    // answer beginning "354" the DATA section up to its end gets `answer(section)`, until QUIT
    // (answered "221 bye") or the client hangs up. An empty answer sends nothing; kHangUp drops
    // the connection instead of answering.
    CScript& Serve(std::function<std::string(const std::string&)> answer);
    static inline const std::string kHangUp = "<hang up>";

    std::vector<CServerStep> steps;
};

// The usual opening of an SMTP dialogue without authentication: greeting, EHLO refused, the
// three AUTH commands refused, HELO accepted.
CScript SmtpOpeningWithoutAuth();

class CScriptedServer {
public:
    explicit CScriptedServer(CScript script, bool ipv6 = false);
    // Takes one more connection on `first`'s port with a script of its own: several connections
    // to one server, each served by whichever of them accepts it first.
    CScriptedServer(CScript script, const CScriptedServer& first);
    ~CScriptedServer();

    int Port() const { return port; }
    // Everything received; waits until the client has closed the connection (or a safety limit
    // passed). Call after the client is done.
    std::string Received();
    // Received so far, without waiting.
    std::string ReceivedSoFar();
    // Whether the client has closed the connection.
    bool PeerClosed() const { return peerClosed; }
    // Serve: how many command lines had more bytes behind them before they were answered, sent
    // unasked (a lock-step client never does that).
    int Unasked() const { return unasked; }

private:
    void Run();
    bool WaitFor(const std::string& what, bool isData);
    bool Pump(int timeoutMs);
    bool StartTls(const std::string& certificate, const std::string& key, int maxVersion);
    void Write(const std::string& bytes);

    bool ServeSmtp(const CServerStep& step);
    // Drops the connection; false.
    bool HangUp();

    CScript script;
    bool ownsListener = true;
    int listener = -1;
    int connection = -1;
    int port = 0;
    std::size_t cursor = 0;
    std::mutex lock;
    std::string received;
    std::atomic<bool> stop{false};
    std::atomic<bool> peerClosed{false};
    std::atomic<int> unasked{0};
    ssl_ctx_st* tlsContext = nullptr;
    ssl_st* tls = nullptr;
    std::thread worker;
};
