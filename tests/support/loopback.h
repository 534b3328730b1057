// loopback.h: ports on 127.0.0.1 for the tests.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

// A port on 127.0.0.1 that nothing listens on: bound once to learn a free one, then let go.
// `type` SOCK_DGRAM for a UDP port (a DNS server that is not there).
inline int ClosedPort(int type = SOCK_STREAM)
{
    int fd = ::socket(AF_INET, type, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

// A socket listening on a free port of 127.0.0.1, and that port in `port` (0 when none could be had).
inline int ListenOnLoopback(int& port, int backlog)
{
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    port = ::bind(listener, reinterpret_cast<sockaddr*>(&address), length) == 0 && ::listen(listener, backlog) == 0 &&
                   ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) == 0
               ? ntohs(address.sin_port)
               : 0;
    return listener;
}

// A port on 127.0.0.1 that records connections: each is counted and closed at once, so a client
// that should never have connected fails quickly instead of waiting for a greeting.
class CConnectionCounter {
public:
    CConnectionCounter() : listener(ListenOnLoopback(port, 16))
    {
        worker = std::thread([this] {
            while (!stop) {
                pollfd ready{listener, POLLIN, 0};
                if (::poll(&ready, 1, 50) <= 0)
                    continue;
                const int connection = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
                if (connection >= 0) {
                    ++connections;
                    ::close(connection);
                }
            }
        });
    }
    ~CConnectionCounter()
    {
        stop = true;
        worker.join();
        ::close(listener);
    }
    CConnectionCounter(const CConnectionCounter&) = delete;
    CConnectionCounter& operator=(const CConnectionCounter&) = delete;

    int Port() const { return port; }
    // Connections accepted so far; a client that has already connected is counted within 50 ms.
    int Connections() const { return connections; }

private:
    int port = 0;
    int listener = -1;
    std::atomic<bool> stop{false};
    std::atomic<int> connections{0};
    std::thread worker;
};

// A server on 127.0.0.1 that takes connections (the kernel completes them) and never says a word,
// as nobody accepts them.
class CSilentListener {
public:
    CSilentListener() : fd(ListenOnLoopback(port, 8)) {}
    ~CSilentListener() { Close(); }
    CSilentListener(const CSilentListener&) = delete;
    CSilentListener& operator=(const CSilentListener&) = delete;

    // Closing resets the connections it took.
    void Close()
    {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
    // Someone connected.
    bool Called() const
    {
        pollfd waiting{fd, POLLIN, 0};
        return fd >= 0 && ::poll(&waiting, 1, 0) == 1;
    }

    int port = 0;
    int fd = -1;
};

// Whether something listens on 127.0.0.1:`port`; when it does, `bytes` are sent to it.
inline bool ConnectTo(int port, const char* bytes = "")
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<uint16_t>(port));
    const bool connected = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    for (const char* at = bytes; connected && *at;) {
        const ssize_t n = ::send(fd, at, std::char_traits<char>::length(at), MSG_NOSIGNAL);
        if (n <= 0)
            break;
        at += n;
    }
    if (fd >= 0)
        ::close(fd);
    return connected;
}
