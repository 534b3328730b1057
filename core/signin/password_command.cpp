#include "signin/password_command.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "platform/files.h"
#include "platform/spawn.h"
#include "platform/text.h"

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

CPasswordCommand::CPasswordCommand(CPollLoop& loop, std::chrono::milliseconds limit) : loop(loop), limit(limit) {}

CPasswordCommand::~CPasswordCommand()
{
    if (Running())
        Kill();
    loop.Remove(this);
    std::fill(read.begin(), read.end(), '\0');
    std::fill(secret.begin(), secret.end(), '\0');
}

void CPasswordCommand::Fail(std::string text)
{
    succeeded = false;
    failure = std::move(text);
}

bool CPasswordCommand::Start(const std::string& command)
{
    succeeded = false;
    failure.clear();
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) {
        Fail(FillText(kTextPasswordCommandNotRun, std::strerror(errno)));
        return false;
    }
    CFileDescriptor readEnd(out[0]), writeEnd(out[1]);
    CFileDescriptor input(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    // A file rather than a pipe: standard error is read once the command has ended.
    errors = CFileDescriptor(::memfd_create("quillet-password-command-errors", MFD_CLOEXEC));
    events = CFileDescriptor(::epoll_create1(EPOLL_CLOEXEC));
    if (!events.IsOpen()) {
        Fail(FillText(kTextPasswordCommandNotRun, std::strerror(errno)));
        return false;
    }

    // Its own process group, so a command that hangs is stopped with everything it started.
    pid_t started = -1;
    const int spawnFailed = SpawnProcess({"/bin/sh", "-c", command}, {input.Get(), writeEnd.Get(), errors.Get()},
                                         false, true, started);
    if (spawnFailed != 0) {
        Fail(FillText(kTextPasswordCommandNotRun, std::strerror(spawnFailed)));
        return false;
    }
    child = started;
    deadline = Clock::now() + limit;
    ::fcntl(readEnd.Get(), F_SETFL, ::fcntl(readEnd.Get(), F_GETFL) | O_NONBLOCK);
    output = std::move(readEnd);
    // The command's end is seen through a pidfd, so a background child that keeps the pipe open
    // does not hold the run up once the shell has finished.
    ended = CFileDescriptor(static_cast<int>(::syscall(SYS_pidfd_open, child, 0)));
    for (const CFileDescriptor* watched : {&output, &ended}) {
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.fd = watched->Get();
        if (watched->IsOpen())
            ::epoll_ctl(events.Get(), EPOLL_CTL_ADD, watched->Get(), &event);
    }
    loop.Add(this);
    return true;
}

CPollClient::Wait CPasswordCommand::Waiting() const
{
    Wait wait;
    if (!Running())
        return wait;
    wait.events = POLLIN;
    wait.deadline = deadline;
    // Without a pidfd (an old kernel) the end is looked for every 50 ms.
    if (!ended.IsOpen())
        wait.deadline = std::min(deadline, Clock::now() + std::chrono::milliseconds(50));
    return wait;
}

bool CPasswordCommand::ReadOutput()
{
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(output.Get(), buffer, sizeof buffer);
        if (n > 0) {
            if (read.size() < kMaxFirstLine)
                read.append(buffer, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        return n < 0 && errno == EAGAIN;
    }
}

void CPasswordCommand::Serve(short)
{
    if (!Running())
        return;
    if (output.IsOpen() && !ReadOutput()) {
        // Closed: a descriptor at its end would wake every slice.
        ::epoll_ctl(events.Get(), EPOLL_CTL_DEL, output.Get(), nullptr);
        output.Close();
    }
    int status = 0;
    pid_t waited = 0;
    while ((waited = ::waitpid(child, &status, WNOHANG)) < 0 && errno == EINTR) {
    }
    if (waited == child) {
        Ended(status);
        return;
    }
    if (Clock::now() >= deadline) {
        Kill();
        Fail(FillText(kTextPasswordCommandHung,
                      std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count())));
    }
}

void CPasswordCommand::Ended(int status)
{
    child = -1;
    loop.Remove(this);
    // What the shell wrote before it ended is in the pipe still; later writers are not waited for.
    if (output.IsOpen())
        ReadOutput();
    output.Close();
    ended.Close();
    events.Close();
    const std::string diagnostic = errors.IsOpen() ? Diagnostic(errors.Get()) : std::string();
    errors.Close();
    if (WIFSIGNALED(status)) {
        Fail(Joined(FillText(kTextPasswordCommandStatus, "signal " + std::to_string(WTERMSIG(status))), diagnostic));
    } else if (WEXITSTATUS(status) != 0) {
        Fail(Joined(FillText(kTextPasswordCommandStatus, std::to_string(WEXITSTATUS(status))), diagnostic));
    } else {
        secret = FirstLine(read);
        succeeded = !secret.empty();
        if (!succeeded)
            Fail(Joined(LoadText(kTextPasswordCommandEmpty), diagnostic));
    }
    std::fill(read.begin(), read.end(), '\0');
    read.clear();
}

void CPasswordCommand::Kill()
{
    ::kill(-child, SIGKILL);
    while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
    child = -1;
    loop.Remove(this);
    output.Close();
    ended.Close();
    events.Close();
    errors.Close();
    std::fill(read.begin(), read.end(), '\0');
    read.clear();
}

void CPasswordCommand::Stop()
{
    if (Running())
        Kill();
    Fail({});
}

bool CPasswordCommand::Result(std::string& value, std::string& failureText)
{
    value = succeeded ? std::exchange(secret, {}) : std::string();
    failureText = succeeded ? std::string() : failure;
    return succeeded;
}

bool RunPasswordCommand(const std::string& command, std::string& secret, std::string& failureText,
                        std::chrono::milliseconds limit, CPollLoop* loop, const int* cancel)
{
    CPollLoop own;
    CPollLoop& running = loop ? *loop : own;
    CPasswordCommand run(running, limit);
    if (run.Start(command))
        running.RunUntil([&] { return !run.Running() || (cancel && *cancel); });
    if (run.Running())
        run.Stop();
    return run.Result(secret, failureText);
}
