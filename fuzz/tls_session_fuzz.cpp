// A whole SMTP session over TLS from the first byte (smtps), against a loopback server whose
// replies are the input, sent through the TLS session; or, when the first byte says so, whose raw
// bytes are the input, where the client's TLS hello expects the server's. The server's certificate
// is made at start and trusted through SSL_CERT_FILE. Whatever the server says:
// - the session ends and hangs up;
// - a failure leaves its reason in errorText;
// - over TLS, the client's decrypted bytes are CR LF lines without NUL, opened by EHLO, with no
//   line of a credential's own and nothing after QUIT;
// - without a handshake, nothing of the dialogue reaches the server (only the client's side of
//   the handshake).
#include <cstdint>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "fuzz_support.h"
#include "smtp/smtp_lanes.h"

namespace {

// A key and a self-signed certificate for 127.0.0.1; the certificate is written where the
// client's trust store looks.
SSL_CTX* ServerContext()
{
    static SSL_CTX* context = [] {
        EVP_PKEY* key = EVP_EC_gen("P-256");
        X509* certificate = X509_new();
        if (!key || !certificate)
            fuzz::Fail("cannot make a key");
        ASN1_INTEGER_set(X509_get_serialNumber(certificate), 1);
        X509_gmtime_adj(X509_getm_notBefore(certificate), -3600);
        X509_gmtime_adj(X509_getm_notAfter(certificate), 3600L * 24 * 365);
        X509_set_pubkey(certificate, key);
        X509_NAME* name = X509_get_subject_name(certificate);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1,
                                   -1, 0);
        X509_set_issuer_name(certificate, name);
        X509V3_CTX v3;
        X509V3_set_ctx_nodb(&v3);
        X509V3_set_ctx(&v3, certificate, certificate, nullptr, nullptr, 0);
        for (auto [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1"}, {NID_basic_constraints, "CA:TRUE"}}) {
            X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
            X509_add_ext(certificate, extension, -1);
            X509_EXTENSION_free(extension);
        }
        if (!X509_sign(certificate, key, EVP_sha256()))
            fuzz::Fail("cannot sign the certificate");
        const std::string path = fuzz::ScratchPath("trusted.pem");
        std::FILE* file = std::fopen(path.c_str(), "w");
        if (!file || !PEM_write_X509(file, certificate))
            fuzz::Fail("cannot write the certificate");
        std::fclose(file);
        ::setenv("SSL_CERT_FILE", path.c_str(), 1);
        SSL_CTX* made = SSL_CTX_new(TLS_server_method());
        if (!made || SSL_CTX_use_certificate(made, certificate) != 1 || SSL_CTX_use_PrivateKey(made, key) != 1)
            fuzz::Fail("cannot set up the server");
        X509_free(certificate);
        EVP_PKEY_free(key);
        return made;
    }();
    return context;
}

bool Ready(int fd)
{
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 10000) > 0;
}

// Serves one connection: the handshake, the script through TLS, its closing alert, then what the
// client sends until it hangs up. Raw: the script as it stands instead, no handshake.
class CTlsPeer {
public:
    CTlsPeer() : listener(fuzz::ListenOnLoopback(port)) {}
    int Port() const { return port; }

    void Start(std::string_view script, bool raw)
    {
        received.clear();
        handshakeDone = false;
        server = std::thread([this, script = std::string(script), raw] { Serve(script, raw); });
    }
    const std::string& Finish()
    {
        server.join();
        return received;
    }
    bool HandshakeDone() const { return handshakeDone; }

private:
    void Serve(std::string_view script, bool raw)
    {
        if (!Ready(listener))
            fuzz::Fail("the client never connected");
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            fuzz::Fail("accept failed");
        SSL* ssl = nullptr;
        if (raw) {
            ::send(fd, script.data(), script.size(), MSG_NOSIGNAL);
            ::shutdown(fd, SHUT_WR);
        } else {
            ssl = SSL_new(ServerContext());
            SSL_set_fd(ssl, fd);
            handshakeDone = SSL_accept(ssl) == 1;
            if (handshakeDone) {
                if (!script.empty())
                    SSL_write(ssl, script.data(), static_cast<int>(script.size()));
                SSL_shutdown(ssl);
            }
        }
        char buffer[4096];
        for (;;) {
            if (!(ssl && SSL_pending(ssl) > 0) && !Ready(fd))
                fuzz::Fail("the client kept the connection open");
            const int n = ssl && handshakeDone ? SSL_read(ssl, buffer, sizeof buffer)
                                               : static_cast<int>(::recv(fd, buffer, sizeof buffer, 0));
            if (n <= 0)
                break;
            received.append(buffer, static_cast<std::size_t>(n));
        }
        SSL_free(ssl);
        ::close(fd);
    }

    int port = 0;   // before the listener, which sets it
    int listener = -1;
    std::thread server;
    std::string received;
    bool handshakeDone = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    ServerContext();
    static CTlsPeer peer;
    const bool raw = data[0] & 1;
    peer.Start(fuzz::Bytes(data + 1, size - 1), raw);
    {
        CSilentUserInterface ui;
        CSmtpLanes session(ui);
        session.SetLimits(fuzz::ShortLimits(512));
        session.ParseServerSpec("smtps://127.0.0.1:" + std::to_string(peer.Port()) + ":2", 25);
        session.SetCredentials("user", data[0] & 2 ? "pw\nINJECTED" : "secret");
        const int connected = session.Connect();
        FUZZ_CHECK(connected == session.First().Connected());
        FUZZ_CHECK(connected || !session.GetErrorText().empty());
        if (connected) {
            FUZZ_CHECK(!raw);
            CMailMessage message;
            message.from = "Ann <ann@example.com>";
            message.subject = "Fuzz";
            message.body = "Hello\r\n.\r\n";
            message.recipientAddresses = {"r0@x.test", "r1@x.test", "r2@x.test"};
            message.recipientNames = {"", "", ""};
            if (!session.SendMessage(message, nullptr))
                FUZZ_CHECK(!session.GetErrorText().empty());
            session.Quit();
        }
        FUZZ_CHECK(session.First().Connected() == 0);
    }
    const std::string& sent = peer.Finish();
    if (raw)
        FUZZ_CHECK(sent.find("EHLO") == std::string::npos);
    else
        fuzz::CheckClientLines(sent);
    return 0;
}
