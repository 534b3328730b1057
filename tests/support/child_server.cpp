/*
 * Runs a Python test server as a child process, reads the port from its first output line, and
 * stops it on destruction. Both pipes are close-on-exec, but dup2 onto standard input and output
 * clears that flag on the child's copies. The parent keeps only the write end of the child's
 * standard input; closing it in the destructor tells the script to stop. SIGTERM follows, then
 * SIGKILL after about five seconds. RunCommand is a separate popen helper.
 */
#include "support/child_server.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#ifndef QUILLET_TEST_DATA
// This is the data folder used when the build does not define one.
#define QUILLET_TEST_DATA "tests"
#endif

CChildServer::CChildServer(const std::string& script, const std::vector<std::string>& args)
{
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
        failure = "pipe";
        return;
    }
    std::string path = std::string(QUILLET_TEST_DATA) + "/servers/" + script;
    std::vector<std::string> argv{"/usr/bin/python3", path};
    argv.insert(argv.end(), args.begin(), args.end());
    pid = fork();
    if (pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        std::vector<char*> raw;
        for (auto& a : argv)
            raw.push_back(a.data());
        raw.push_back(nullptr);
        // execv does not search PATH, so the interpreter is named by its full path.
        execv(raw[0], raw.data());
        // 127 means exec failed; the parent then reads end of file and records "no output".
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    toChild = in[1];
    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Reading waits for the first newline, polling in 100 ms steps for up to 30 seconds.
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
        pollfd p{out[0], POLLIN, 0};
        if (poll(&p, 1, 100) <= 0)
            continue;
        char buffer[256];
        ssize_t n = read(out[0], buffer, sizeof buffer);
        // End of file or a read error means the child has stopped writing or has exited.
        if (n <= 0)
            break;
        line.append(buffer, static_cast<std::size_t>(n));
    }
    close(out[0]);
    // This is a starts-with test. "PORT 40123\n" gives 40123, because atoi stops at the newline.
    if (line.rfind("PORT ", 0) == 0)
        port = std::atoi(line.c_str() + 5);
    else
        failure = path + " did not start: " + (line.empty() ? "no output" : line);
}

CChildServer::~CChildServer()
{
    // Closing the child's standard input is the script's signal to stop.
    if (toChild >= 0)
        close(toChild);
    if (pid <= 0)
        return;
    kill(pid, SIGTERM);
    // The child gets 100 checks 50 ms apart, about five seconds, before SIGKILL.
    for (int i = 0; i < 100; ++i) {
        if (waitpid(pid, nullptr, WNOHANG) == pid)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

int RunCommand(const std::string& command, std::string* output)
{
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe)
        return -1;
    std::string text;
    char buffer[4096];
    std::size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
        text.append(buffer, n);
    int status = pclose(pipe);
    if (output)
        *output = text;
    // -1 means popen failed or the child did not exit normally, for example it was ended by a
    // signal.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
