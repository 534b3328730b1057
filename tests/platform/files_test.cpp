#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <pthread.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "platform/files.h"
#include "support/scratch_folder.h"
#include "support/test_files.h"

namespace {

// Ends the test process if a call it guards blocks, instead of letting the suite hang.
struct CHangGuard {
    explicit CHangGuard(unsigned seconds) { ::alarm(seconds); }
    ~CHangGuard() { ::alarm(0); }
};

// Installs `handler` for `signal` (no SA_RESTART, so a blocked call is interrupted) and puts the
// old disposition back afterwards.
class CSignalScope {
public:
    CSignalScope(int signal, void (*handler)(int)) : signal(signal)
    {
        struct sigaction action{};
        action.sa_handler = handler;
        sigemptyset(&action.sa_mask);
        ::sigaction(signal, &action, &old);
    }
    ~CSignalScope() { ::sigaction(signal, &old, nullptr); }

private:
    int signal;
    struct sigaction old{};
};

void Ignore(int) {}

std::string Pattern(std::size_t size)
{
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = static_cast<char>((i * 131) >> 3);
    return bytes;
}

TEST(ReadWholeFile, ReadsRegularFilesByteForByte)
{
    CScratchFolder scratch;
    const std::string cases[] = {"", std::string("a\0b\r\n\xFF", 6), Pattern(200000)};   // empty, binary, several reads
    for (const std::string& content : cases) {
        SCOPED_TRACE(content.size());
        WriteFile(scratch / "file", content);
        const CFileContent file = ReadWholeFile(scratch / "file");
        EXPECT_EQ(file.error, 0);
        EXPECT_EQ(file.content, content);
    }
}

// Only a regular file is read; everything else says why, and a pipe without a writer never blocks.
TEST(ReadWholeFile, RefusesWhatIsNotARegularFileWithItsCause)
{
    CScratchFolder scratch;
    WriteFile(scratch / "plain", "x");
    std::filesystem::create_directory(scratch / "folder");
    ASSERT_EQ(::mkfifo((scratch / "pipe").c_str(), 0600), 0);
    const struct {
        std::string path;
        int error;
    } cases[] = {
        {scratch / "folder", EISDIR},
        {scratch / "pipe", EINVAL},
        {"/dev/null", EINVAL},
        {scratch / "missing", ENOENT},
        {scratch / "plain/inner", ENOTDIR},
        {"", EINVAL},
        {(scratch / "plain") + std::string(1, '\0'), EINVAL},
    };
    CHangGuard guard(10);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const CFileContent file = ReadWholeFile(c.path);
        EXPECT_EQ(file.error, c.error);
        EXPECT_TRUE(file.content.empty());
    }
}

// Lines across the reading buffer's edges come whole; one longer than allowed is passed over,
// whatever its length; what follows the last line end is no line; the reader may stop early.
TEST(ReadLines, WholeLinesUpToTheLongestAllowed)
{
    CScratchFolder scratch;
    const std::string edge(64 * 1024 - 3, 'e');   // its line end falls just before the buffer's edge
    const std::string across(100 * 1024, 'a');   // spans two reads
    const std::string tooLong(200 * 1024, 't');
    WriteFile(scratch / "lines", "one\n" + edge + "\n" + across + "\n\n" + tooLong + "\nlast\nunfinished");
    std::vector<std::string> lines;
    EXPECT_EQ(ReadLines(scratch / "lines", 150 * 1024, [&](std::string_view line) {
                  lines.emplace_back(line);
                  return true;
              }),
              0);
    EXPECT_EQ(lines, (std::vector<std::string>{"one", edge, across, "", "last"}));
    lines.clear();
    EXPECT_EQ(ReadLines(scratch / "lines", 150 * 1024, [&](std::string_view line) {
                  lines.emplace_back(line);
                  return lines.size() < 2;
              }),
              0);
    EXPECT_EQ(lines.size(), 2u);
    ASSERT_EQ(::mkfifo((scratch / "pipe").c_str(), 0600), 0);
    CHangGuard guard(10);
    EXPECT_EQ(ReadLines(scratch / "pipe", 10, [](std::string_view) { return true; }), EINVAL);
}

// A pipe holding far less than the data, a slow reader and signals interrupting the blocked
// writer: writes come back short or fail with EINTR, and every byte still arrives in order.
TEST(WriteAll, GoesOnAfterShortAndInterruptedWrites)
{
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    CFileDescriptor readEnd(ends[0]), writeEnd(ends[1]);
    ASSERT_GT(::fcntl(writeEnd.Get(), F_SETPIPE_SZ, 4096), 0);
    const std::string data = Pattern(64 * 1024);
    CSignalScope interrupt(SIGUSR1, Ignore);

    const pthread_t writer = ::pthread_self();
    std::string received;
    std::thread reader([&] {
        char buffer[3000];
        for (;;) {
            // The writer blocks on the full pipe: interrupt it there, once part-way into a write
            // and once again at its start.
            for (int i = 0; i < 2; ++i) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                ::pthread_kill(writer, SIGUSR1);
            }
            const ssize_t n = ::read(readEnd.Get(), buffer, sizeof buffer);
            if (n <= 0)
                break;
            received.append(buffer, static_cast<std::size_t>(n));
        }
    });
    const int error = WriteAll(writeEnd.Get(), data);
    writeEnd.Close();
    reader.join();

    EXPECT_EQ(error, 0);
    EXPECT_EQ(received.size(), data.size());
    EXPECT_TRUE(received == data);
}

TEST(WriteAll, ReturnsTheCauseOfAFailure)
{
    CSignalScope noPipeSignal(SIGPIPE, SIG_IGN);
    int ends[2];
    ASSERT_EQ(::pipe(ends), 0);
    CFileDescriptor readEnd(ends[0]), writeEnd(ends[1]);
    readEnd.Close();
    CFileDescriptor full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
    CFileDescriptor readOnly(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(full.IsOpen() && readOnly.IsOpen());

    const struct {
        const char* name;
        int fd;
        int error;
    } cases[] = {
        {"full device", full.Get(), ENOSPC},
        {"pipe without a reader", writeEnd.Get(), EPIPE},
        {"descriptor open for reading", readOnly.Get(), EBADF},
    };
    for (const auto& c : cases)
        EXPECT_EQ(WriteAll(c.fd, "bytes"), c.error) << c.name;
}

// The write end of a pipe is closed exactly when its reader sees the end of the data.
TEST(FileDescriptor, ClosesOnceWhenItsLastOwnerGoes)
{
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_NONBLOCK | O_CLOEXEC), 0);
    CFileDescriptor readEnd(ends[0]);
    auto writerClosed = [&] {
        char c;
        return ::read(readEnd.Get(), &c, 1) == 0;   // -1 (EAGAIN) while a writer is open
    };

    {
        CFileDescriptor owner(ends[1]);
        CFileDescriptor next(std::move(owner));
        {
            CFileDescriptor gone(std::move(owner));   // moved-from: owns nothing
        }
        EXPECT_FALSE(writerClosed()) << "a moved-from owner closed the descriptor";
        CFileDescriptor other(::dup(next.Get()));
        next = std::move(other);   // closes the one it held, takes the duplicate
        EXPECT_FALSE(writerClosed()) << "the duplicate was closed";
        EXPECT_TRUE(next.IsOpen());
    }
    EXPECT_TRUE(writerClosed());

    const int fd = ::dup(readEnd.Get());
    {
        CFileDescriptor released(fd);
        EXPECT_EQ(released.Release(), fd);
    }
    EXPECT_NE(::fcntl(fd, F_GETFD), -1) << "a released descriptor was closed";
    CFileDescriptor closing(fd);
    EXPECT_EQ(closing.Close(), 0);
    EXPECT_FALSE(closing.IsOpen());
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1);

    CFileDescriptor stale(fd);   // closed above: its close fails, and says why
    EXPECT_EQ(stale.Close(), EBADF);
}

TEST(ExecutableFolder, HoldsTheRunningProgram)
{
    const std::string folder = ExecutableFolder();
    ASSERT_FALSE(folder.empty());
    EXPECT_EQ(folder.front(), '/');
    EXPECT_NE(folder.back(), '/');
    struct stat running{}, found{};
    ASSERT_EQ(::stat("/proc/self/exe", &running), 0);
    ASSERT_EQ(::stat((folder + "/test_platform").c_str(), &found), 0);
    EXPECT_TRUE(running.st_dev == found.st_dev && running.st_ino == found.st_ino);
}

// Folders a run makes hold the user's journals, lists and keys: owner only, whatever the umask;
// what is missing is made, what stands is kept, and a file where a folder belongs is named.
TEST(MakeFolders, MakesWhatIsMissingForItsOwnerOnly)
{
    CScratchFolder scratch;
    const mode_t umask = ::umask(0);
    EXPECT_EQ(MakeFolders(scratch / "state/quillet"), 0);
    EXPECT_EQ(MakeParentFolders(scratch / "config/quillet/list.txt"), 0);
    ::umask(umask);
    for (const char* made : {"state", "state/quillet", "config", "config/quillet"}) {
        struct stat info{};
        ASSERT_EQ(::stat((scratch / made).c_str(), &info), 0) << made;
        EXPECT_TRUE(S_ISDIR(info.st_mode)) << made;
        EXPECT_EQ(info.st_mode & 0777, 0700u) << made;
    }
    EXPECT_EQ(MakeFolders(scratch / "state/quillet"), 0);
    WriteFile(scratch / "file", "x");
    EXPECT_EQ(MakeFolders(scratch / "file"), ENOTDIR);
    EXPECT_EQ(MakeFolders(scratch / "file/below"), ENOTDIR);
    EXPECT_EQ(MakeParentFolders(scratch / "file/list.txt"), ENOTDIR);
    EXPECT_EQ(MakeParentFolders("list.txt"), 0);
}

} // namespace
