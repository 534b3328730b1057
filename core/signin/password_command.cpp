#include "signin/password_command.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/files.h"
#include "platform/text.h"

extern char** environ;

namespace {

// Enough for any password or token; the rest of a talkative command's output is read and dropped,
// so it never blocks on a full pipe.
constexpr std::size_t kMaxFirstLine = 64 * 1024;
constexpr std::size_t kMaxDiagnostic = 300;

std::string FirstLine(const std::string& text)
{
    std::string line = text.substr(0, text.find('\n'));
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return line;
}

// The first line of what the command wrote on standard error, printable and bounded.
std::string Diagnostic(int fd)
{
    std::string text;
    char buffer[1024];
    ssize_t n = 0;
    if (::lseek(fd, 0, SEEK_SET) != 0)
        return text;
    while (text.size() < kMaxDiagnostic * 4 && (n = ::read(fd, buffer, sizeof buffer)) > 0)
        text.append(buffer, static_cast<std::size_t>(n));
    std::string line;
    for (char c : FirstLine(text))
        if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7F)
            line += c;
    if (line.size() > kMaxDiagnostic)
        line.resize(kMaxDiagnostic);
    return line;
}

std::string Joined(std::string text, const std::string& diagnostic)
{
    if (!diagnostic.empty())
        text += ": " + diagnostic;
    return text;
}

}  // namespace

bool RunPasswordCommand(const std::string& command, std::string& secret, std::string& failureText,
                        std::chrono::milliseconds limit)
{
    secret.clear();
    failureText.clear();
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) {
        failureText = FillText(kTextPasswordCommandNotRun, std::strerror(errno));
        return false;
    }
    CFileDescriptor readEnd(out[0]), writeEnd(out[1]);
    CFileDescriptor input(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    // A file rather than a pipe: standard error is read once the command has ended.
    CFileDescriptor errors(::memfd_create("quillet-password-command-errors", MFD_CLOEXEC));

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (input.IsOpen())
        posix_spawn_file_actions_adddup2(&actions, input.Get(), 0);
    else
        posix_spawn_file_actions_addclose(&actions, 0);
    posix_spawn_file_actions_adddup2(&actions, writeEnd.Get(), 1);
    if (errors.IsOpen())
        posix_spawn_file_actions_adddup2(&actions, errors.Get(), 2);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // Its own process group, so a command that hangs is stopped with everything it started.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    std::string shellCommand = command;
    char shell[] = "/bin/sh", dashC[] = "-c";
    char* argv[] = {shell, dashC, shellCommand.data(), nullptr};
    pid_t child = -1;
    const int spawnFailed = ::posix_spawn(&child, shell, &actions, &attributes, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    writeEnd.Close();
    input.Close();
    if (spawnFailed != 0) {
        failureText = FillText(kTextPasswordCommandNotRun, std::strerror(spawnFailed));
        return false;
    }

    // The command's end is seen through a pidfd, so a background child that keeps the pipe open
    // does not hold the run up once the shell has finished.
    CFileDescriptor ended(static_cast<int>(::syscall(SYS_pidfd_open, child, 0)));
    std::string output;
    bool outputOpen = true, exited = false, timedOut = false;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!exited) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            timedOut = true;
            break;
        }
        pollfd fds[2] = {{outputOpen ? readEnd.Get() : -1, POLLIN, 0}, {ended.Get(), POLLIN, 0}};
        // Without a pidfd (an old kernel) the wait looks again every 50 ms.
        const int wait = ended.IsOpen() ? static_cast<int>(left.count()) : std::min<int>(50, static_cast<int>(left.count()));
        if (::poll(fds, 2, wait) < 0 && errno != EINTR)
            break;
        if (outputOpen && (fds[0].revents & (POLLIN | POLLHUP | POLLERR))) {
            char buffer[4096];
            const ssize_t n = ::read(readEnd.Get(), buffer, sizeof buffer);
            if (n > 0 && output.size() < kMaxFirstLine)
                output.append(buffer, static_cast<std::size_t>(n));
            else if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN))
                outputOpen = false;
        }
        int status = 0;
        if (::waitpid(child, &status, WNOHANG) == child) {
            exited = true;
            // What the shell wrote before it ended is in the pipe still; later writers are not waited for.
            const int flags = ::fcntl(readEnd.Get(), F_GETFL);
            ::fcntl(readEnd.Get(), F_SETFL, flags | O_NONBLOCK);
            char buffer[4096];
            ssize_t n = 0;
            while (outputOpen && output.size() < kMaxFirstLine && (n = ::read(readEnd.Get(), buffer, sizeof buffer)) > 0)
                output.append(buffer, static_cast<std::size_t>(n));
            const std::string diagnostic = errors.IsOpen() ? Diagnostic(errors.Get()) : std::string();
            if (WIFSIGNALED(status)) {
                failureText = Joined(FillText(kTextPasswordCommandStatus, "signal " + std::to_string(WTERMSIG(status))), diagnostic);
                return false;
            }
            if (WEXITSTATUS(status) != 0) {
                failureText = Joined(FillText(kTextPasswordCommandStatus, std::to_string(WEXITSTATUS(status))), diagnostic);
                return false;
            }
            secret = FirstLine(output);
            std::fill(output.begin(), output.end(), '\0');
            if (secret.empty()) {
                failureText = Joined(LoadText(kTextPasswordCommandEmpty), diagnostic);
                return false;
            }
            return true;
        }
    }
    ::kill(-child, SIGKILL);
    while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
    std::fill(output.begin(), output.end(), '\0');
    const std::string seconds = std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count());
    failureText = timedOut ? FillText(kTextPasswordCommandHung, seconds)
                           : FillText(kTextPasswordCommandNotRun, std::strerror(errno));
    return false;
}
