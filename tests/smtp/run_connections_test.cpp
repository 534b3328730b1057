// A run's connections to one server: the first one decides whether the run starts, and no
// connection still opening beside it is waited for once it has been refused.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "support/transport_test_support.h"

namespace {

// Accepts connections on a loopback port in the order they came: the first is refused at its
// greeting, every later one is held open without a word until the client drops it.
class CRefuseThenSilent {
public:
    CRefuseThenSilent()
    {
        listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        bind(listener, reinterpret_cast<sockaddr*>(&address), length);
        getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
        port = ntohs(address.sin_port);
        listen(listener, 8);
        worker = std::thread([this] { Serve(); });
    }
    ~CRefuseThenSilent()
    {
        shutdown(listener, SHUT_RDWR);
        worker.join();
        close(listener);
    }
    int Port() const { return port; }

private:
    void Serve()
    {
        const int refused = accept(listener, nullptr, nullptr);
        if (refused < 0)
            return;
        const char greeting[] = "554 no service here\r\n";
        (void)!write(refused, greeting, sizeof greeting - 1);
        const int silent = accept(listener, nullptr, nullptr);
        if (silent >= 0) {
            char byte;
            while (read(silent, &byte, 1) > 0) {
            }
            close(silent);
        }
        close(refused);
    }

    int listener = -1;
    int port = 0;
    std::thread worker;
};

TEST(RunConnections, RefusedFirstConnectionEndsConnectAtOnce)
{
    CRefuseThenSilent server;
    CSessionRig rig(server.Port());
    CTransportLimits limits = ShortLimits();
    limits.replyWait = 20s;   // what a second connection that never greets would cost
    rig.session.SetLimits(limits);
    rig.run.connections = 2;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(rig.Connect(), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, limits.replyWait / 2);
    EXPECT_EQ(rig.session.GetErrorText(), "Server didn't respond");
    EXPECT_EQ(rig.session.Failure().code, 554);
}

}  // namespace
