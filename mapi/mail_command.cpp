#include "mail_command.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

bool IsRunnableFile(const std::string& path)
{
    struct stat status{};
    return stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) && access(path.c_str(), X_OK) == 0;
}

}  // namespace

std::vector<std::string> MailCommand()
{
    std::vector<std::string> words;
    const char* value = std::getenv(kMailCommandVariable);
    std::string text = value ? value : "";
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t start = text.find_first_not_of(" \t", at);
        if (start == std::string::npos)
            break;
        std::size_t end = text.find_first_of(" \t", start);
        if (end == std::string::npos)
            end = text.size();
        words.push_back(text.substr(start, end - start));
        at = end;
    }
    if (words.empty())
        words.push_back(kDefaultMailCommand);
    return words;
}

bool MailCommandAvailable(const std::vector<std::string>& command)
{
    if (command.empty())
        return false;
    const std::string& program = command.front();
    if (program.find('/') != std::string::npos)
        return IsRunnableFile(program);
    const char* path = std::getenv("PATH");
    std::string folders = path ? path : "/usr/bin:/bin";
    std::size_t at = 0;
    for (;;) {
        std::size_t end = folders.find(':', at);
        std::string folder = folders.substr(at, end == std::string::npos ? std::string::npos : end - at);
        if (IsRunnableFile((folder.empty() ? "." : folder) + "/" + program))
            return true;
        if (end == std::string::npos)
            return false;
        at = end + 1;
    }
}

bool RunMailCommand(const std::vector<std::string>& command, const std::vector<std::string>& addresses,
                    const std::string& messagePath)
{
    if (command.empty())
        return false;
    int input = open(messagePath.c_str(), O_RDONLY | O_CLOEXEC);
    if (input < 0)
        return false;

    std::vector<std::string> words = command;
    words.push_back("-i");
    words.push_back("--");   // an address that begins with "-" stays an address
    words.insert(words.end(), addresses.begin(), addresses.end());
    std::vector<char*> argv;
    for (std::string& word : words)
        argv.push_back(word.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input, 0);
    pid_t child = -1;
    int failed = posix_spawnp(&child, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(input);
    if (failed != 0)
        return false;

    int status = 0;
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR)
            return false;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}
