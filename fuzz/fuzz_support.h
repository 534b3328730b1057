// fuzz/fuzz_support.h: what the fuzz targets share.
//
// FUZZ_CHECK aborts with the broken property, so libFuzzer keeps the input as a crash. The
// scratch folder is private to the process: under $TMPDIR when set (scripts/fuzz points it at a
// run folder on tmpfs, where the writers' fsync costs nothing), else /dev/shm or /tmp; it goes
// away at exit. CScriptedPeer is a loopback server whose every byte comes from the input: it
// sends its script, ends its sending side, and records what the client sends until the client
// hangs up, so a session under test never waits on it.
#pragma once

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/blocking_channel.h"

#define FUZZ_STRINGIFY2(x) #x
#define FUZZ_STRINGIFY(x) FUZZ_STRINGIFY2(x)
#define FUZZ_CHECK(condition)                                                                     \
    do {                                                                                          \
        if (!(condition))                                                                         \
            ::fuzz::Fail(__FILE__ ":" FUZZ_STRINGIFY(__LINE__) ": property broken: " #condition); \
    } while (0)

namespace fuzz {

[[noreturn]] inline void Fail(const char* what)
{
    std::fprintf(stderr, "%s\n", what);
    std::abort();
}

inline std::string_view Bytes(const std::uint8_t* data, std::size_t size)
{
    return {reinterpret_cast<const char*>(data), size};
}

inline const std::string& ScratchFolder()
{
    static const std::string folder = [] {
        const char* tmp = std::getenv("TMPDIR");
        std::string base = tmp && *tmp ? tmp : ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
        std::string pattern = base + "/quillet-fuzz-XXXXXX";
        if (!::mkdtemp(pattern.data()))
            Fail("cannot create the scratch folder");
        return pattern;
    }();
    static const bool removedAtExit = std::atexit([] {
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }) == 0;
    (void)removedAtExit;
    return folder;
}

inline std::string ScratchPath(const std::string& name) { return ScratchFolder() + "/" + name; }

inline void WriteFile(const std::string& path, std::string_view bytes)
{
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        Fail("cannot write a scratch file");
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            Fail("cannot write a scratch file");
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    ::close(fd);
}

// Limits short enough that nothing a session does waits long, yet long enough that a busy machine
// never turns a slow thread switch into a timeout.
inline CTransportLimits ShortLimits(std::size_t maxReplyBytes)
{
    CTransportLimits limits;
    limits.connectWait = limits.replyWait = limits.dataEndWait = limits.sendWait = std::chrono::seconds(5);
    limits.slice = std::chrono::milliseconds(50);
    limits.maxReplyBytes = maxReplyBytes;
    return limits;
}

// A listening socket on a free port of 127.0.0.1.
inline int ListenOnLoopback(int& port)
{
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 4) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        Fail("cannot listen on the loopback interface");
    port = ntohs(address.sin_port);
    return listener;
}

// What an SMTP client sent in a session that began with "EHLO 127.0.0.1": CR LF lines without
// NUL, none of them a credential's injected line, nothing after QUIT.
inline void CheckClientLines(const std::string& sent)
{
    FUZZ_CHECK(sent.empty() || sent.starts_with("EHLO 127.0.0.1\r\n"));
    FUZZ_CHECK(sent.find('\0') == std::string::npos);
    std::size_t start = 0;
    while (start < sent.size()) {
        const std::size_t cr = sent.find('\r', start);
        const std::size_t lf = sent.find('\n', start);
        FUZZ_CHECK(cr != std::string::npos && lf == cr + 1);
        const std::string_view line(sent.data() + start, cr - start);
        FUZZ_CHECK(line != "INJECTED");
        if (line == "QUIT")
            FUZZ_CHECK(lf + 1 == sent.size());
        start = lf + 1;
    }
}

class CScriptedPeer {
public:
    CScriptedPeer() : listener(ListenOnLoopback(port)) {}
    ~CScriptedPeer() { ::close(listener); }
    CScriptedPeer(const CScriptedPeer&) = delete;
    CScriptedPeer& operator=(const CScriptedPeer&) = delete;

    int Port() const { return port; }

    // Serves the next connection on a thread of its own.
    void Start(std::string_view script)
    {
        received.clear();
        server = std::thread([this, script = std::string(script)] { Serve(script); });
    }

    // Waits until the client has hung up; what it sent.
    const std::string& Finish()
    {
        server.join();
        return received;
    }

private:
    static bool Ready(int fd)
    {
        pollfd p{fd, POLLIN, 0};
        return ::poll(&p, 1, 10000) > 0;
    }

    void Serve(std::string_view script)
    {
        if (!Ready(listener))
            Fail("the client never connected");
        int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            Fail("accept failed");
        while (!script.empty()) {
            ssize_t n = ::send(fd, script.data(), script.size(), MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;   // the client hung up early
            script.remove_prefix(static_cast<std::size_t>(n));
        }
        ::shutdown(fd, SHUT_WR);
        char buffer[4096];
        for (;;) {
            if (!Ready(fd))
                Fail("the client kept the connection open");
            ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            received.append(buffer, static_cast<std::size_t>(n));
        }
        ::close(fd);
    }

    int port = 0;   // before the listener, which sets it
    int listener = -1;
    std::thread server;
    std::string received;
};

}  // namespace fuzz
