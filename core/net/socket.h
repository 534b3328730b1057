// net/socket.h: the POSIX socket steps every connection shares, and the limits on its waits.
//
// A wait that sees nothing for its limit (RFC 5321 4.5.3.2: 5 minutes for replies, 10 for the
// end of data) fails like a receive failure, with ETIMEDOUT as the error number. The limits are
// injectable so tests can run with short ones.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

struct addrinfo;

// The addresses of `host` (a name, a dotted IPv4 or an IPv6 address) for a TCP connection to
// `port`: 0 with `found` to be released with freeaddrinfo, else the error number to report.
// `nameError`, when given, receives the resolver's EAI_ code of a name that did not resolve.
int ResolveServer(const std::string& host, int port, addrinfo*& found, int* nameError = nullptr);
// A non-blocking TCP socket for `address`, TCP_NODELAY set: a copy goes out as a few writes and
// must not wait for the server's delayed acknowledgement. -1 with errno set on failure.
int OpenServerSocket(const addrinfo& address);
// Makes a blocking call of `option` (SO_RCVTIMEO, SO_SNDTIMEO) on `fd` give up after one slice.
void SetSliceTimeout(int fd, int option, std::chrono::milliseconds slice);

struct CTransportLimits {
    std::chrono::milliseconds connectWait{std::chrono::minutes(5)};
    std::chrono::milliseconds replyWait{std::chrono::minutes(5)};
    std::chrono::milliseconds dataEndWait{std::chrono::minutes(10)};
    std::chrono::milliseconds sendWait{std::chrono::minutes(10)};   // a peer that stops reading
    std::chrono::milliseconds slice{50};                             // events run between slices
    std::size_t maxReplyBytes = 64 * 1024;  // longer replies are cut (and the rest drained)
};
