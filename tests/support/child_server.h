// child_server.h: a real server for the tests, run as a child process from tests/servers/. The
// script prints "PORT <n>" once it accepts connections; it stops when its standard input closes,
// so it never outlives the test process, and the destructor stops it at once.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

#include "support/scratch_folder.h"

class CChildServer {
public:
    // Starts `/usr/bin/python3 tests/servers/<script> args...`; Port() is 0 when it did not
    // start, and Failure() says why.
    CChildServer(const std::string& script, const std::vector<std::string>& args);
    ~CChildServer();
    CChildServer(const CChildServer&) = delete;
    CChildServer& operator=(const CChildServer&) = delete;

    int Port() const { return port; }
    const std::string& Failure() const { return failure; }

private:
    pid_t pid = -1;
    int toChild = -1;
    int port = 0;
    std::string failure;
};

// Runs a command through /bin/sh; its exit status, and its standard output in `output`.
int RunCommand(const std::string& command, std::string* output = nullptr);
