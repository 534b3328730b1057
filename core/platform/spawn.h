// platform/spawn.h: starts a program as a child process, without a shell of ours in between, its
// standard streams given as descriptors. The caller waits for it (waitpid) and reads what it wrote.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

struct CSpawnStreams {
    int input = -1;    // becomes its standard input; -1: none (closed)
    int output = -1;   // its standard output; -1: ours
    int errors = -1;   // its standard error; -1: ours
};

// Runs `argv` (argv[0] looked up in PATH when `searchPath`, else a path), in a process group of
// its own when `ownGroup` (so everything it starts can be stopped with it). 0 with `child` set,
// or the errno value that kept it from starting.
int SpawnProcess(const std::vector<std::string>& argv, const CSpawnStreams& streams, bool searchPath, bool ownGroup,
                 pid_t& child);
