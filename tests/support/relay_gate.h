// relay_gate.h: a port on 127.0.0.1 in front of a test server that counts the connections made to
// it and relays each, one at a time, to the server's port `target`. With `refuseFirst` the first
// connection gets a 554 greeting and is closed: a server that lets a client in only after it has
// logged in to its mailbox.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

class CRelayGate {
public:
    explicit CRelayGate(int target, bool refuseFirst = false) : target(target), refuseFirst(refuseFirst)
    {
        listener = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
        ::listen(listener, 4);
        socklen_t length = sizeof address;
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
        port = ntohs(address.sin_port);
        worker = std::thread([this] { Run(); });
    }

    ~CRelayGate()
    {
        stop = true;
        worker.join();
        ::close(listener);
    }

    int port = 0;
    std::atomic<int> connections{0};

private:
    void Run()
    {
        while (!stop) {
            pollfd p{listener, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0)
                continue;
            int client = ::accept(listener, nullptr, nullptr);
            if (client < 0)
                continue;
            if (connections++ == 0 && refuseFirst) {
                const char refusal[] = "554 Log in to your mailbox first\r\n";
                (void)!::write(client, refusal, sizeof refusal - 1);
                ::close(client);
                continue;
            }
            Relay(client);
        }
    }

    void Relay(int client)
    {
        int server = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(target));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(server, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
            pollfd ends[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
            char buffer[65536];
            while (!stop && ::poll(ends, 2, 50) >= 0) {
                bool closed = false;
                for (int i = 0; i < 2 && !closed; ++i) {
                    if (!(ends[i].revents & (POLLIN | POLLHUP)))
                        continue;
                    ssize_t n = ::read(ends[i].fd, buffer, sizeof buffer);
                    closed = n <= 0 || ::write(ends[1 - i].fd, buffer, static_cast<std::size_t>(n)) != n;
                }
                if (closed)
                    break;
            }
        }
        ::close(server);
        ::close(client);
    }

    int target;
    bool refuseFirst;
    int listener = -1;
    std::atomic<bool> stop{false};
    std::thread worker;
};
