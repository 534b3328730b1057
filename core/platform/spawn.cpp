/*
 * Starts a child with posix_spawn or posix_spawnp, sets up its standard streams through file
 * actions, and can put it in a new process group. The child gets this process's environment.
 */
#include "platform/spawn.h"

#include <spawn.h>

#include <cerrno>

extern char** environ;

int SpawnProcess(const std::vector<std::string>& argv, const CSpawnStreams& streams, bool searchPath, bool ownGroup,
                 pid_t& child)
{
    if (argv.empty())
        return EINVAL;
    // The words are copied because the spawn calls take non-const char pointers, which the
    // caller's const vector cannot give.
    std::vector<std::string> words = argv;
    std::vector<char*> pointers;
    for (std::string& word : words)
        pointers.push_back(word.data());
    pointers.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (streams.input >= 0)
        posix_spawn_file_actions_adddup2(&actions, streams.input, 0);
    else
        posix_spawn_file_actions_addclose(&actions, 0);
    if (streams.output >= 0)
        posix_spawn_file_actions_adddup2(&actions, streams.output, 1);
    if (streams.errors >= 0)
        posix_spawn_file_actions_adddup2(&actions, streams.errors, 2);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    if (ownGroup) {
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
        // Group 0 makes the child the leader of a new group numbered by its own process ID.
        posix_spawnattr_setpgroup(&attributes, 0);
    }
    const auto spawn = searchPath ? ::posix_spawnp : ::posix_spawn;
    // The spawn functions return the error number themselves instead of setting errno.
    const int failed = spawn(&child, pointers[0], &actions, &attributes, pointers.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    return failed;
}
