/*
 * Runs the client side of a TLS session through OpenSSL over a socket the caller has connected,
 * without ever blocking. Begin builds the session from one process-wide context and a custom BIO
 * whose read and write call recv and send directly. Handshake, Read and Write each make one
 * OpenSSL call and pass any result other than success to Outcome. Outcome says whether to wait for
 * the socket or records why the session failed. SecureFailureText and SecureFailureAdvice turn
 * that recorded failure into the text shown to the user.
 */
#include "net/tls_client.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "platform/text.h"

namespace {

// The socket as OpenSSL sees it: recv and send that never block and never raise SIGPIPE.
int SocketOf(BIO* bio) { return static_cast<int>(reinterpret_cast<std::intptr_t>(BIO_get_data(bio))); }

// A send that would block or was interrupted sets the retry flag, so OpenSSL reports
// SSL_ERROR_WANT_WRITE instead of a failure; the -1 is still returned. Any other error sets no
// flag and becomes fatal.
int SocketWrite(BIO* bio, const char* data, int size)
{
    BIO_clear_retry_flags(bio);
    ssize_t n = ::send(SocketOf(bio), data, static_cast<std::size_t>(size), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        BIO_set_retry_write(bio);
    return static_cast<int>(n);
}

int SocketRead(BIO* bio, char* buffer, int size)
{
    BIO_clear_retry_flags(bio);
    ssize_t n = ::recv(SocketOf(bio), buffer, static_cast<std::size_t>(size), MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        BIO_set_retry_read(bio);
    return static_cast<int>(n);
}

// Only a flush answers success, since send writes straight through and nothing is buffered here.
// Every other control query reads as unsupported.
long SocketControl(BIO*, int command, long, void*) { return command == BIO_CTRL_FLUSH ? 1 : 0; }

BIO_METHOD* SocketMethod()
{
    static BIO_METHOD* method = [] {
        // Built once per process. BIO_get_new_index hands out a fresh type number, and SOURCE_SINK
        // marks this BIO as the end of the chain. A null result makes Begin fail with Setup.
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "mail server socket");
        if (m) {
            BIO_meth_set_write(m, SocketWrite);
            BIO_meth_set_read(m, SocketRead);
            BIO_meth_set_ctrl(m, SocketControl);
            // No per-BIO state is allocated. Marking the BIO as initialised lets OpenSSL use it at
            // once; Begin stores the descriptor afterwards.
            BIO_meth_set_create(m, [](BIO* bio) {
                BIO_set_init(bio, 1);
                return 1;
            });
        }
        return m;
    }();
    return method;
}

std::string Environment(const char* name)
{
    const char* value = std::getenv(name);
    return value ? value : "";
}

// One context for the process, made again when the trust store named by the environment changes
// (loading the system store costs milliseconds; a session must not pay it per connection).
SSL_CTX* Context()
{
    static SSL_CTX* context = nullptr;
    static std::string madeFor;
    // The key joins both variables with a newline, so a change to either one makes a new context.
    // Unset variables count as empty text.
    const std::string trust = Environment("SSL_CERT_FILE") + '\n' + Environment("SSL_CERT_DIR");
    if (context && madeFor == trust)
        return context;
    SSL_CTX* made = SSL_CTX_new(TLS_client_method());
    if (!made)
        return nullptr;
    // On failure the new context is dropped and any earlier context stays cached as it was.
    if (!SSL_CTX_set_min_proto_version(made, TLS1_2_VERSION) || !SSL_CTX_set_default_verify_paths(made)) {
        SSL_CTX_free(made);
        return nullptr;
    }
    // With a null callback, a failed verification aborts the handshake, and Outcome later learns
    // why from SSL_get_verify_result.
    SSL_CTX_set_verify(made, SSL_VERIFY_PEER, nullptr);
    // A reply is complete by its own shape: a hang-up without the closing alert loses nothing.
    SSL_CTX_set_options(made, SSL_OP_IGNORE_UNEXPECTED_EOF);
    // Partial writes let Write report how much went out. A moving buffer lets the caller repeat a
    // WANT_WRITE call with its data at a different address.
    SSL_CTX_set_mode(made, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // The old context is freed only once the new one is ready. Sessions already made from it hold
    // their own reference.
    if (context)
        SSL_CTX_free(context);
    context = made;
    madeFor = trust;
    return context;
}

bool IsAddress(const std::string& host)
{
    // 16 bytes hold an IPv6 address, the larger of the two forms.
    unsigned char buffer[16];
    return inet_pton(AF_INET, host.c_str(), buffer) == 1 || inet_pton(AF_INET6, host.c_str(), buffer) == 1;
}

std::string LibraryError()
{
    // The last queued error is the most specific one; the result is empty when OpenSSL queued
    // none.
    const unsigned long code = ERR_peek_last_error();
    const char* reason = code ? ERR_reason_error_string(code) : nullptr;
    return reason ? reason : "";
}

}  // namespace

CTlsClient::~CTlsClient()
{
    if (ssl)
        SSL_free(ssl);
}

bool CTlsClient::Begin(int fd, const std::string& host)
{
    ERR_clear_error();
    // Setup stays the recorded failure until every step below has worked, so any early return
    // leaves it for SecureFailureText.
    failure = Failure::Setup;
    SSL_CTX* context = Context();
    BIO_METHOD* method = SocketMethod();
    if (!context || !method) {
        detail = LibraryError();
        return false;
    }
    // `ssl` is kept even when a later step fails; the destructor frees it.
    ssl = SSL_new(context);
    BIO* bio = ssl ? BIO_new(method) : nullptr;
    if (!bio) {
        detail = LibraryError();
        return false;
    }
    // The descriptor travels as the BIO's data pointer, which SocketOf reads back. One BIO serves
    // both directions, and SSL_set_bio hands it to the session, which then frees it.
    BIO_set_data(bio, reinterpret_cast<void*>(static_cast<std::intptr_t>(fd)));
    SSL_set_bio(ssl, bio, bio);
    bool named;
    // A literal address is checked against the certificate's IP entries and sent without server
    // name indication. A name goes both into SNI and into the host check.
    if (IsAddress(host)) {
        named = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) == 1;
    } else {
        // Server name indication takes names only; the check ignores a final dot as DNS does.
        named = SSL_set_tlsext_host_name(ssl, host.c_str()) == 1 && SSL_set1_host(ssl, host.c_str()) == 1;
    }
    if (!named) {
        detail = LibraryError();
        return false;
    }
    // Sets the client role; nothing is sent until Handshake is called.
    SSL_set_connect_state(ssl);
    failure = Failure::None;
    return true;
}

CTlsClient::Io CTlsClient::Outcome(int result, bool handshaking)
{
    // SSL_get_error must see the error queue and errno left by the call just made, which is why
    // every caller clears both first.
    const int error = SSL_get_error(ssl, result);
    switch (error) {
    case SSL_ERROR_WANT_READ:
        return Io::WantRead;
    case SSL_ERROR_WANT_WRITE:
        return Io::WantWrite;
    case SSL_ERROR_ZERO_RETURN:
        // A closing alert ends a read or write cleanly. During a handshake it is a failure,
        // examined below.
        if (!handshaking)
            return Io::Closed;
        break;
    default:
        break;
    }
    // After the handshake every other error is Protocol. For SSL_ERROR_SYSCALL the cause lies in
    // errno rather than in OpenSSL's queue.
    if (!handshaking) {
        failure = Failure::Protocol;
        detail = error == SSL_ERROR_SYSCALL ? std::string(std::strerror(errno)) : LibraryError();
        return Io::Failed;
    }
    // A failed certificate check explains a handshake failure better than the error code, so it is
    // looked at first. Example: an expired certificate gives Expired, with the library's text for
    // it as the detail.
    const long verified = SSL_get_verify_result(ssl);
    if (verified != X509_V_OK) {
        switch (verified) {
        case X509_V_ERR_CERT_HAS_EXPIRED:
            failure = Failure::Expired;
            break;
        case X509_V_ERR_CERT_NOT_YET_VALID:
            failure = Failure::NotYetValid;
            break;
        case X509_V_ERR_HOSTNAME_MISMATCH:
        case X509_V_ERR_IP_ADDRESS_MISMATCH:
            failure = Failure::WrongName;
            break;
        default:
            failure = Failure::Untrusted;
            break;
        }
        detail = X509_verify_cert_error_string(verified);
        return Io::Failed;
    }
    const unsigned long code = ERR_peek_last_error();
    // Counted as a hang-up: a closing alert, a system-level end with nothing queued, or an
    // unexpected EOF reported as a reason. An errno of 0 leaves the detail empty.
    if (error == SSL_ERROR_ZERO_RETURN || (error == SSL_ERROR_SYSCALL && code == 0) ||
        ERR_GET_REASON(code) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
        failure = Failure::Closed;
        detail = errno ? std::strerror(errno) : "";
        return Io::Failed;
    }
    // A plain server's greeting read as a TLS record: its first bytes make a version or a length
    // no TLS record has.
    const int reason = ERR_GET_REASON(code);
    // Any other reason, or one from a library other than SSL, stays Protocol.
    failure = ERR_GET_LIB(code) == ERR_LIB_SSL &&
                      (reason == SSL_R_WRONG_VERSION_NUMBER || reason == SSL_R_PACKET_LENGTH_TOO_LONG)
                  ? Failure::NotTls
                  : Failure::Protocol;
    detail = LibraryError();
    return Io::Failed;
}

CTlsClient::Io CTlsClient::Handshake()
{
    if (!ssl)
        return Io::Failed;
    ERR_clear_error();
    // errno is zeroed so that Outcome can tell a silent hang-up (SYSCALL with nothing queued) from
    // a socket error.
    errno = 0;
    const int result = SSL_do_handshake(ssl);
    return result == 1 ? Io::Done : Outcome(result, true);
}

CTlsClient::Io CTlsClient::Read(char* buffer, std::size_t size, std::size_t& done)
{
    done = 0;
    if (!ssl)
        return Io::Failed;
    ERR_clear_error();
    errno = 0;
    // SSL_read_ex returns 1 only after at least one byte was read. A 0 goes through Outcome, where
    // WantRead means to call again once the socket is readable.
    const int result = SSL_read_ex(ssl, buffer, size, &done);
    return result == 1 ? Io::Done : Outcome(result, false);
}

CTlsClient::Io CTlsClient::Write(const char* data, std::size_t size, std::size_t& done)
{
    done = 0;
    if (!ssl)
        return Io::Failed;
    ERR_clear_error();
    errno = 0;
    const int result = SSL_write_ex(ssl, data, size, &done);
    // Because partial writes are enabled, Done may come with `done` below `size`; the caller sends
    // the rest.
    return result == 1 ? Io::Done : Outcome(result, false);
}

bool CTlsClient::Pending() const
{
    // After the closing alert every read ends at once; waiting for the socket would wait for a
    // server that keeps its side open until the reply limit.
    return ssl && (SSL_pending(ssl) > 0 || (SSL_get_shutdown(ssl) & SSL_RECEIVED_SHUTDOWN) != 0);
}

void CTlsClient::Shutdown()
{
    // Before the handshake has finished there is no session to close. SSL_shutdown's result is not
    // checked, and no retry follows.
    if (!ssl || !SSL_is_init_finished(ssl))
        return;
    ERR_clear_error();
    SSL_shutdown(ssl);
}

std::string CTlsClient::Description() const
{
    if (!ssl)
        return "";
    const char* cipher = SSL_get_cipher_name(ssl);
    // SSL_get_version names the negotiated protocol; a missing cipher name shows as "?".
    return std::string(SSL_get_version(ssl)) + ", " + (cipher ? cipher : "?");
}

std::string SecureFailureText(const std::string& server, const CTlsClient* tls, int error)
{
    // A timeout gets the same text whatever failure the session recorded.
    if (error == ETIMEDOUT)
        return FillText(kTextTlsTimedOut, server);
    // With no session the failure counts as Setup, so the error number supplies the detail.
    const CTlsClient::Failure failure = tls ? tls->LastFailure() : CTlsClient::Failure::Setup;
    const std::string detail = tls ? tls->FailureDetail() : std::string();
    switch (failure) {
    case CTlsClient::Failure::Setup:
        return FillText(kTextTlsSetup, server, detail.empty() ? std::strerror(error) : detail);
    case CTlsClient::Failure::Closed:
        return FillText(kTextTlsClosed, server);
    case CTlsClient::Failure::Untrusted:
        return FillText(kTextTlsUntrusted, server, detail);
    case CTlsClient::Failure::Expired:
        return FillText(kTextTlsExpired, server);
    case CTlsClient::Failure::NotYetValid:
        return FillText(kTextTlsNotYetValid, server);
    case CTlsClient::Failure::WrongName:
        return FillText(kTextTlsWrongName, server);
    // None, Protocol and NotTls fall through to the general text, which uses the library's detail
    // or, without one, strerror of the error number.
    case CTlsClient::Failure::None:
    case CTlsClient::Failure::Protocol:
    case CTlsClient::Failure::NotTls:
        break;
    }
    return FillText(kTextTlsFailed, server, detail.empty() ? std::strerror(error) : detail);
}

std::string SecureFailureAdvice(const std::string& server, int port, const CTlsClient* tls, bool pop3)
{
    // Only NotTls has a remedy to suggest. The advice names the upgrade command of the protocol at
    // hand.
    if (!tls || tls->LastFailure() != CTlsClient::Failure::NotTls)
        return "";
    return FillText(kTextTlsNotSpoken, server, std::to_string(port),
                    pop3 ? "STLS (pop3+stls://)" : "STARTTLS (smtp+starttls://)");
}
