/*
 * Reads the mail command from the environment, checks that its program can be run, and runs it
 * with a message file as standard input. When the command does not exit with status 0, what it
 * wrote on its standard error becomes a one-line failure text. MailCommand gives the words that
 * MailCommandAvailable checks and RunMailCommand runs. RunMailCommand uses OneLineDiagnostic only
 * on failure.
 */
#include "mail_command.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/files.h"
#include "platform/spawn.h"

namespace {

// Only a regular file that this process may execute counts, so a directory with the execute bit
// set is rejected.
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
    // Splits at runs of blanks and tabs with no quoting, so "  a\tb " gives {"a", "b"}.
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
    // An unset variable, or one holding only blanks, falls back to the default command.
    if (words.empty())
        words.push_back(kDefaultMailCommand);
    return words;
}

bool MailCommandAvailable(const std::vector<std::string>& command)
{
    if (command.empty())
        return false;
    const std::string& program = command.front();
    // A name with a slash is taken as a path as it stands, and PATH is not searched.
    if (program.find('/') != std::string::npos)
        return IsRunnableFile(program);
    const char* path = std::getenv("PATH");
    std::string folders = path ? path : "/usr/bin:/bin";
    std::size_t at = 0;
    for (;;) {
        std::size_t end = folders.find(':', at);
        std::string folder = folders.substr(at, end == std::string::npos ? std::string::npos : end - at);
        // An empty PATH entry, as in "/bin::/usr/bin" or a trailing ':', stands for the current
        // directory.
        if (IsRunnableFile((folder.empty() ? "." : folder) + "/" + program))
            return true;
        if (end == std::string::npos)
            return false;
        at = end + 1;
    }
}

std::string OneLineDiagnostic(const std::string& text, std::size_t limit)
{
    std::string line;
    std::size_t at = 0;
    // Once the limit is reached, no further lines are taken. The last joined part can still run
    // past the limit, which the resize below cuts back.
    while (at < text.size() && line.size() < limit) {
        std::size_t end = text.find_first_of("\r\n", at);
        if (end == std::string::npos)
            end = text.size();
        std::string part;
        for (std::size_t i = at; i < end; ++i) {
            const unsigned char c = static_cast<unsigned char>(text[i]);
            // Control bytes and DEL are dropped and a tab becomes a space. Bytes above 0x7F are
            // kept.
            if (c >= 0x20 && c != 0x7F)
                part += static_cast<char>(c);
            else if (c == '\t')
                part += ' ';
        }
        const std::size_t first = part.find_first_not_of(' ');
        // Lines holding nothing but blanks are left out, including the empty piece between CR and
        // LF. For example, "  a\r\n\r\n b \n" gives "a; b".
        if (first != std::string::npos) {
            part = part.substr(first, part.find_last_not_of(' ') - first + 1);
            line += (line.empty() ? "" : "; ") + part;
        }
        at = end + 1;
    }
    if (line.size() > limit)
        line.resize(limit);
    return line;
}

bool RunMailCommand(const std::vector<std::string>& command, const std::vector<std::string>& addresses,
                    const std::string& messagePath, std::string& diagnostic)
{
    diagnostic.clear();
    if (command.empty())
        return false;
    CFileDescriptor input(open(messagePath.c_str(), O_RDONLY | O_CLOEXEC));
    if (!input.IsOpen()) {
        diagnostic = "the message could not be read: " + std::string(std::strerror(errno));
        return false;
    }
    // A file rather than a pipe, so a talkative command can never block on a full pipe while
    // we wait for it.
    CFileDescriptor errors(memfd_create("quillet-mail-command-errors", MFD_CLOEXEC));

    std::vector<std::string> words = command;
    words.push_back("-i");
    words.push_back("--");   // an address that begins with "-" stays an address
    words.insert(words.end(), addresses.begin(), addresses.end());
    pid_t child = -1;
    const int failed = SpawnProcess(words, {input.Get(), -1, errors.Get()}, true, false, child);
    // Our copy of the message descriptor is closed right after the spawn, whether or not it
    // succeeded.
    input.Close();
    if (failed != 0) {
        diagnostic = command.front() + " could not be run: " + std::strerror(failed);
        return false;
    }

    int status = 0;
    bool waited = true;
    // A waitpid interrupted by a signal is retried. Any other error leaves waited false and status
    // 0.
    while (waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) {
            waited = false;
            break;
        }
    }

    std::string written;
    if (errors.IsOpen()) {
        char buffer[4096];
        ssize_t n = 0;
        // The child wrote through the shared descriptor, so its offset sits at the end and must be
        // rewound before reading.
        if (lseek(errors.Get(), 0, SEEK_SET) == 0) {
            while ((n = read(errors.Get(), buffer, sizeof buffer)) > 0) {
                // Still the user's to see, as when the command wrote to our standard error itself.
                (void)WriteAll(STDERR_FILENO, std::string_view(buffer, static_cast<std::size_t>(n)));
                // Everything goes on to standard error, but the kept copy stops growing after 64
                // KiB. The last append can pass that by up to one buffer.
                if (written.size() < 64 * 1024)
                    written.append(buffer, static_cast<std::size_t>(n));
            }
        }
        errors.Close();
    }

    const bool accepted = waited && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (accepted)
        return true;
    diagnostic = OneLineDiagnostic(written);
    // The fallback describing how the command ended is used only when its standard error left
    // nothing printable.
    if (diagnostic.empty()) {
        if (!waited)
            diagnostic = command.front() + " could not be waited for";
        else if (WIFSIGNALED(status))
            diagnostic = command.front() + " was ended by signal " + std::to_string(WTERMSIG(status));
        else
            diagnostic = command.front() + " exited with status " + std::to_string(WEXITSTATUS(status));
    }
    return false;
}
