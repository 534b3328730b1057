// net/tls_client.h: the client side of one TLS session over a connected socket (OpenSSL 3).
//
// TLS 1.2 or later, server name indication, the system's trust store (SSL_CERT_FILE and
// SSL_CERT_DIR honoured), and the certificate checked for the server's name or address. Every
// call is non-blocking: one that needs the socket to become readable or writable says so, and
// the caller's poll loop calls again once it is. The socket is read and written with recv and
// send (MSG_DONTWAIT, MSG_NOSIGNAL), so a server that hangs up never raises SIGPIPE and the
// descriptor's own blocking mode does not matter.
#pragma once

#include <cstddef>
#include <string>

struct ssl_st;

class CTlsClient {
public:
    enum class Io { Done, WantRead, WantWrite, Closed, Failed };

    // Why a handshake failed.
    enum class Failure {
        None,
        Setup,         // the TLS library could not be set up
        Closed,        // the server hung up
        Protocol,      // the server does not speak TLS as it should (garbage, no common version)
        NotTls,        // the server answered the handshake in plain text: a plain port
        Untrusted,     // the certificate does not lead to a trusted authority
        Expired,
        NotYetValid,
        WrongName,     // the certificate is for another name
    };

    CTlsClient() = default;
    ~CTlsClient();
    CTlsClient(const CTlsClient&) = delete;
    CTlsClient& operator=(const CTlsClient&) = delete;

    // Prepares the session on `fd` for a server reached as `host` (a name or an address). False
    // when the library cannot be set up (Failure Setup).
    bool Begin(int fd, const std::string& host);
    Io Handshake();
    // Up to `size` bytes into `buffer`; `done` is the count on Done.
    Io Read(char* buffer, std::size_t size, std::size_t& done);
    Io Write(const char* data, std::size_t size, std::size_t& done);
    // A read would answer at once: decrypted bytes are held, or the server's closing alert came.
    // The socket reports neither as readable.
    bool Pending() const;
    // Sends the closing alert if the socket takes it at once; never waits.
    void Shutdown();

    // After a handshake: "TLSv1.3, TLS_AES_256_GCM_SHA384".
    std::string Description() const;
    Failure LastFailure() const { return failure; }
    // What the library said of the failure, for the texts that show it.
    const std::string& FailureDetail() const { return detail; }

private:
    // The outcome of a call that returned `result`; a fatal one is kept as the failure.
    Io Outcome(int result, bool handshaking);

    ssl_st* ssl = nullptr;
    Failure failure = Failure::None;
    std::string detail;
};

// The text for a secure connection to `server` that could not be had: `tls` the session that
// failed (null when none began), `error` the connection's error number (ETIMEDOUT: the
// handshake took too long).
std::string SecureFailureText(const std::string& server, const CTlsClient* tls, int error);
// What to try when a connection that was to be TLS from its first byte met a plain server on
// `port` ("… does not speak TLS on port 2526: use STARTTLS (smtp+starttls://) or the server's TLS
// port"); "" for every other failure. `pop3` picks POP3's STLS over SMTP's STARTTLS.
std::string SecureFailureAdvice(const std::string& server, int port, const CTlsClient* tls, bool pop3);
