/*
 * Resolves a server's name into TCP addresses, opens a non-blocking socket for one of them, and
 * bounds how long blocking calls on that socket wait. ResolveServer yields the list whose entries
 * OpenServerSocket takes, and the caller releases the list with freeaddrinfo. SetSliceTimeout
 * limits each blocking receive or send to one slice.
 */
#include "net/socket.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

int ResolveServer(const std::string& host, int port, addrinfo*& found, int* nameError)
{
    found = nullptr;
    if (nameError)
        *nameError = 0;
    // A port outside 1 to 65535 fails before any lookup, with `found` still null.
    if (port < 1 || port > 65535)
        return EINVAL;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_ADDRCONFIG;
    const std::string service = std::to_string(port);
    int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
    // EAI_SYSTEM is a system failure rather than an unknown name, so it is not retried.
    if (rc != 0 && rc != EAI_SYSTEM) {
        // Without any configured address AI_ADDRCONFIG hides loopback names too; ask again.
        hints.ai_flags = 0;
        rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
    }
    if (rc == 0)
        return 0;
    found = nullptr;
    if (nameError && rc != EAI_SYSTEM)
        *nameError = rc;
    // An unresolved name always comes back as EHOSTUNREACH, and its EAI_ code goes only to
    // `nameError`. A system failure returns the errno that getaddrinfo left.
    return rc == EAI_SYSTEM ? errno : EHOSTUNREACH;
}

int OpenServerSocket(const addrinfo& address)
{
    int s = socket(address.ai_family, address.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, address.ai_protocol);
    if (s < 0)
        return -1;
    int one = 1;
    // A failed TCP_NODELAY is ignored: the socket still works, but small writes may be held back.
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return s;
}

void SetSliceTimeout(int fd, int option, std::chrono::milliseconds slice)
{
    // A slice below 1 ms is raised to 1 ms, because a zero timeval means no timeout at all.
    // Example: 50 ms is 50000 µs, split into 0 s and 50000 µs.
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(std::max(slice, std::chrono::milliseconds(1)));
    const timeval time{static_cast<time_t>(micros.count() / 1000000), static_cast<suseconds_t>(micros.count() % 1000000)};
    setsockopt(fd, SOL_SOCKET, option, &time, sizeof time);
}
