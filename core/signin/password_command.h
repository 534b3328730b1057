// signin/password_command.h: takes the password (or an access token) from a command the user
// names, as scripted mail tools do for `pass`, `secret-tool` or `gpg`.
//
// The command runs through /bin/sh -c in a process group of its own, with /dev/null as its
// standard input; the first line of its standard output, without the line end, is the secret.
// It fails, with a text that names why, when the command cannot start, ends with a non-zero
// status or by a signal, writes no first line, or has not finished within `limit` (its whole
// process group is then killed). The failure text carries the first line the command wrote on
// standard error and never anything of its standard output.
//
// The command is a client of a poll loop (poll_loop.h): it runs while the loop runs, so a window
// whose events the loop lets through keeps answering however long the command takes, and a
// Cancel there stops it with everything it started.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>

#include "net/poll_loop.h"
#include "platform/files.h"

inline constexpr std::chrono::seconds kPasswordCommandLimit{30};

class CPasswordCommand : public CPollClient {
public:
    CPasswordCommand(CPollLoop& loop, std::chrono::milliseconds limit = kPasswordCommandLimit);
    // A command still running is stopped.
    ~CPasswordCommand() override;
    CPasswordCommand(const CPasswordCommand&) = delete;
    CPasswordCommand& operator=(const CPasswordCommand&) = delete;

    // Starts `command`; false, with the reason in Result, when it cannot be started.
    bool Start(const std::string& command);
    // Started and not yet over.
    bool Running() const { return child > 0; }
    // Kills the command's process group now; Result then fails with an empty text.
    void Stop();
    // Once it is over: the secret (handed over, not kept), or false with why (empty when it was
    // stopped).
    bool Result(std::string& secret, std::string& failureText);

    int Descriptor() const override { return events.Get(); }
    Wait Waiting() const override;
    void Serve(short revents) override;

private:
    // The command ended with `status` (waitpid's): takes its output as the outcome.
    void Ended(int status);
    // Reads what is in the pipe; false once it is closed.
    bool ReadOutput();
    // Kills the process group and reaps the shell.
    void Kill();
    void Fail(std::string text);

    CPollLoop& loop;
    std::chrono::milliseconds limit;
    Clock::time_point deadline;
    pid_t child = -1;
    CFileDescriptor output;   // the command's standard output
    CFileDescriptor errors;   // its standard error, a file read once it ended
    CFileDescriptor ended;    // a pidfd: readable once the shell has ended
    CFileDescriptor events;   // epoll over the two above, the one descriptor the loop watches
    std::string read;
    bool succeeded = false;
    std::string secret;
    std::string failure;
};

// Runs `command` to its end on `loop` (one of its own when null, which lets no events through)
// and gives its outcome as CPasswordCommand::Result does. A non-zero *cancel stops it: false
// with an empty `failureText`.
bool RunPasswordCommand(const std::string& command, std::string& secret, std::string& failureText,
                        std::chrono::milliseconds limit = kPasswordCommandLimit, CPollLoop* loop = nullptr,
                        const int* cancel = nullptr);
