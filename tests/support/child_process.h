// child_process.h: a program the test starts and stops itself (a compositor, a notification
// daemon): run with `environment` added to the test's own, its output into `logPath`, and ended
// with SIGTERM (SIGKILL after ten seconds) when the object goes, by its own process id.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

class CChildProcess {
public:
    CChildProcess(const std::vector<std::string>& arguments, const std::vector<std::string>& environment,
                  const std::string& logPath)
    {
        pid = ::fork();
        if (pid != 0)
            return;
        for (const std::string& assignment : environment)
            ::putenv(const_cast<char*>(assignment.c_str()));
        const int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int nothing = ::open("/dev/null", O_RDONLY);
        ::dup2(nothing, 0);
        ::dup2(log, 1);
        ::dup2(log, 2);
        std::vector<char*> argv;
        for (const std::string& argument : arguments)
            argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        ::execvp(argv[0], argv.data());
        ::_exit(127);
    }
    ~CChildProcess() { Stop(); }
    CChildProcess(const CChildProcess&) = delete;
    CChildProcess& operator=(const CChildProcess&) = delete;

    // Whether it still runs.
    bool Running()
    {
        if (pid > 0 && ::waitpid(pid, &status, WNOHANG) == pid)
            pid = -1;
        return pid > 0;
    }

    void Stop()
    {
        if (!Running())
            return;
        ::kill(pid, SIGTERM);
        for (int i = 0; i < 1000 && Running(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (Running()) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            pid = -1;
        }
    }

private:
    pid_t pid = -1;
    int status = 0;
};
