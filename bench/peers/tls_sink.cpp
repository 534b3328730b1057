// tls_sink: an SMTP sink for the TLS comparison (compare_tls.sh). It accepts every message and
// keeps none, like Postfix's smtp-sink, and can take STARTTLS, which smtp-sink cannot.
//
//   tls_sink PORT [CERT KEY]
//
// Listens on 127.0.0.1:PORT, one thread per connection. EHLO lists STARTTLS when a certificate
// and key are given (and the session is not yet secured); it never lists PIPELINING, so every
// client waits for each reply. MAIL, RCPT, RSET, NOOP, HELO: 250; DATA: 354, then 250 at the end
// of data; QUIT: 221; anything else (AUTH included): 502.
//
// XSTAT answers "250 messages=M secured=S sessions=N handshakes=H cpu_us=C": messages taken in
// all, those taken inside a TLS session, connections accepted, TLS handshakes completed, and the
// sink's own CPU time so far (user and system, all threads). Each counter moves before the reply
// that ends its step, so a client's last 250 means the count is in.
//
// Build: g++ -O2 -std=c++17 -pthread tls_sink.cpp -o tls_sink -lssl -lcrypto
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include <openssl/err.h>
#include <openssl/ssl.h>

namespace {

std::atomic<long> messages{0}, secured{0}, sessions{0}, handshakes{0};
SSL_CTX* context = nullptr;   // null: plain only

class Connection {
public:
    explicit Connection(int fd) : fd(fd) {}
    ~Connection()
    {
        if (ssl) {
            SSL_shutdown(ssl);
            SSL_free(ssl);
        }
        close(fd);
    }

    void Run()
    {
        if (!Send("220 localhost ESMTP tls_sink\r\n"))
            return;
        for (;;) {
            char* end = static_cast<char*>(std::memchr(buffer + at, '\n', have - at));
            if (!end) {
                if (!Fill())
                    return;
                continue;
            }
            std::size_t length = static_cast<std::size_t>(end - (buffer + at));
            const char* line = buffer + at;
            at += length + 1;
            if (length && line[length - 1] == '\r')
                --length;
            if (overlong) {   // the tail of a line the buffer could not hold: never a command
                overlong = false;
                continue;
            }
            if (inData) {
                if (length == 1 && line[0] == '.') {
                    inData = false;
                    ++messages;
                    if (ssl)
                        ++secured;
                    if (!Send("250 2.0.0 Ok: queued\r\n"))
                        return;
                }
                continue;
            }
            if (!Command(std::string(line, length)))
                return;
        }
    }

private:
    // False when the session is over.
    bool Command(const std::string& line)
    {
        std::string verb = line.substr(0, line.find(' '));
        for (char& c : verb)
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        if (verb == "EHLO") {
            std::string reply = "250-localhost\r\n250-SIZE 104857600\r\n250-8BITMIME\r\n";
            if (context && !ssl)
                reply += "250-STARTTLS\r\n";
            return Send(reply + "250 ENHANCEDSTATUSCODES\r\n");
        }
        if (verb == "HELO")
            return Send("250 localhost\r\n");
        if (verb == "MAIL" || verb == "RCPT" || verb == "RSET" || verb == "NOOP")
            return Send("250 2.0.0 Ok\r\n");
        if (verb == "DATA") {
            inData = true;
            return Send("354 End data with <CR><LF>.<CR><LF>\r\n");
        }
        if (verb == "QUIT") {
            Send("221 2.0.0 Bye\r\n");
            return false;
        }
        if (verb == "STARTTLS" && context && !ssl)
            return StartTls();
        if (verb == "XSTAT") {
            rusage usage{};
            getrusage(RUSAGE_SELF, &usage);
            const long cpu = (usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000000L + usage.ru_utime.tv_usec +
                             usage.ru_stime.tv_usec;
            return Send("250 messages=" + std::to_string(messages.load()) + " secured=" +
                        std::to_string(secured.load()) + " sessions=" + std::to_string(sessions.load()) +
                        " handshakes=" + std::to_string(handshakes.load()) + " cpu_us=" + std::to_string(cpu) + "\r\n");
        }
        return Send("502 5.5.2 Error: command not recognized\r\n");
    }

    bool StartTls()
    {
        if (!Send("220 2.0.0 Ready to start TLS\r\n"))
            return false;
        at = have = 0;   // nothing sent in the clear before the handshake counts (RFC 3207)
        ssl = SSL_new(context);
        if (!ssl || !SSL_set_fd(ssl, fd) || SSL_accept(ssl) != 1) {
            ERR_clear_error();
            return false;
        }
        ++handshakes;
        return true;
    }

    bool Fill()
    {
        if (at == have) {
            at = have = 0;
        } else if (at > 0) {
            std::memmove(buffer, buffer + at, have - at);
            have -= at;
            at = 0;
        }
        if (have == sizeof buffer) {   // a line longer than the buffer: drop what is held of it
            have = 0;
            overlong = true;
        }
        if (ssl) {
            std::size_t got = 0;
            if (SSL_read_ex(ssl, buffer + have, sizeof buffer - have, &got) != 1)
                return false;
            have += got;
            return true;
        }
        const ssize_t got = recv(fd, buffer + have, sizeof buffer - have, 0);
        if (got <= 0)
            return false;
        have += static_cast<std::size_t>(got);
        return true;
    }

    bool Send(const std::string& text)
    {
        if (ssl) {
            std::size_t done = 0;
            return SSL_write_ex(ssl, text.data(), text.size(), &done) == 1;
        }
        std::size_t done = 0;
        while (done < text.size()) {
            const ssize_t n = send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    }

    int fd;
    SSL* ssl = nullptr;
    char buffer[64 * 1024];
    std::size_t at = 0, have = 0;
    bool inData = false, overlong = false;
};

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2 && argc != 4) {
        std::fprintf(stderr, "usage: %s PORT [CERT KEY]\n", argv[0]);
        return 2;
    }
    std::signal(SIGPIPE, SIG_IGN);
    if (argc == 4) {
        context = SSL_CTX_new(TLS_server_method());
        if (!context || !SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION) ||
            SSL_CTX_use_certificate_chain_file(context, argv[2]) != 1 ||
            SSL_CTX_use_PrivateKey_file(context, argv[3], SSL_FILETYPE_PEM) != 1) {
            ERR_print_errors_fp(stderr);
            return 1;
        }
    }
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    const int on = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(std::atoi(argv[1])));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(listener, 128) != 0) {
        std::perror("tls_sink");
        return 1;
    }
    for (;;) {
        const int fd = accept(listener, nullptr, nullptr);
        if (fd < 0)
            continue;
        // Each reply is one small write that the client waits for.
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        ++sessions;
        std::thread([fd] { Connection(fd).Run(); }).detach();
    }
}
