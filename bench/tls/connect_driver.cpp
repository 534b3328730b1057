// connect_driver: how long the SMTP session's Connect takes over a plain connection and over
// STARTTLS, to one server, for the TLS comparison (bench/peers/compare_tls.sh). Not a test.
//
//   connect_driver HOST:PORT SESSIONS
//
// Connect runs the whole opening dialogue up to Ready: greeting, EHLO and the authentication
// attempts; over STARTTLS also the EHLO before STARTTLS, STARTTLS itself and the handshake. Only
// Connect is timed; each session then quits and a new one starts, over a new connection.
//
// One plain session goes first, untimed, so code and library pages are in. The first STARTTLS
// session is timed apart ("cold"): it also sets up the TLS library and reads the trust store,
// which a process does once. Then SESSIONS pairs, plain and STARTTLS in turn. One line a session:
//   plain|starttls|cold MILLISECONDS
// The trust store is the system's; SSL_CERT_FILE names the server's authority.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/user_interface.h"
#include "smtp/smtp_session.h"

namespace {

// Milliseconds Connect took, or a negative number when it failed.
double TimeConnect(const std::string& server)
{
    CSilentUserInterface ui;
    CSmtpSession session(ui);
    session.ParseServerSpec(server, 25);
    const auto start = std::chrono::steady_clock::now();
    const int connected = session.Connect();
    const double millis = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (!connected) {
        std::fprintf(stderr, "connect to %s: %s\n", server.c_str(), session.GetErrorText().c_str());
        return -1;
    }
    session.Quit();
    return millis;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s HOST:PORT SESSIONS\n", argv[0]);
        return 2;
    }
    const std::string plain = std::string("smtp://") + argv[1];
    const std::string starttls = std::string("smtp+starttls://") + argv[1];
    const int sessions = std::atoi(argv[2]);

    if (TimeConnect(plain) < 0)
        return 1;
    const double cold = TimeConnect(starttls);
    if (cold < 0)
        return 1;
    std::printf("cold %.3f\n", cold);
    for (int i = 0; i < sessions; ++i) {
        const double a = TimeConnect(plain);
        const double b = TimeConnect(starttls);
        if (a < 0 || b < 0)
            return 1;
        std::printf("plain %.3f\nstarttls %.3f\n", a, b);
    }
    return 0;
}
