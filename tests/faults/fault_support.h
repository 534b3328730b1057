// fault_support.h: what the fault tests share: a session driven against the scripted server with
// a real log file, the log lines it should hold, and a small tmpfs of the test's own that can be
// filled to the last byte.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <vector>

#include "support/smtp_dialogue.h"
#include "support/test_files.h"
#include "support/child_server.h"
#include "support/scripted_server.h"
#include "support/transport_test_support.h"

namespace faults {

namespace fs = std::filesystem;

inline const std::string kHeader = "Date: 14 Nov 23 22:13 GMT\r\nFrom: Ann <ann@example.com>\r\n"
                                   "To: list <ann@example.com>\r\nSubject: Hi\r\nMIME-Version: 1.0\r\n\r\n";
inline const std::string kWhen = "11/14/23 22:13:20";
inline const std::string kAttachmentAdded = "\r\nBase64(MIME) attachment file added: ";

// Equality of long byte strings, reported by the first difference instead of in full.
inline ::testing::AssertionResult SameBytes(const std::string& actual, const std::string& expected)
{
    if (actual == expected)
        return ::testing::AssertionSuccess();
    const std::size_t at =
        static_cast<std::size_t>(std::mismatch(actual.begin(), actual.begin() + std::min(actual.size(), expected.size()),
                                               expected.begin())
                                     .first -
                                 actual.begin());
    auto around = [at](const std::string& s) {
        const std::size_t from = at < 60 ? 0 : at - 60;
        return ::testing::PrintToString(s.substr(std::min(from, s.size()), 160));
    };
    return ::testing::AssertionFailure() << "sizes " << actual.size() << " and " << expected.size()
                                         << ", first difference at byte " << at << "\n  actual:   " << around(actual)
                                         << "\n  expected: " << around(expected);
}

inline CScript Then(CScript script, const CScript& more)
{
    script.steps.insert(script.steps.end(), more.steps.begin(), more.steps.end());
    return script;
}

inline CMailMessage Message(int recipients) { return MessageWithHeader(kHeader, recipients); }

// The log's end line: the outcome, the time and the bytes sent.
inline std::string EndLine(const std::string& errorText, std::size_t bytes)
{
    return (errorText.empty() ? "Message successfully sent at " : errorText + "\r\n") + kWhen + ", " +
           std::to_string(bytes) + " total bytes sent.\r\n";
}

// The byte count of the end line at the end of `log`; -1 when the log does not end with one.
inline long TotalBytesInEndLine(const std::string& log)
{
    const std::string tail = " total bytes sent.\r\n";
    if (log.size() < tail.size() || log.compare(log.size() - tail.size(), tail.size(), tail) != 0)
        return -1;
    std::size_t comma = log.rfind(", ", log.size() - tail.size());
    return comma == std::string::npos ? -1 : std::atol(log.c_str() + comma + 2);
}

// The step of a run from which its short limits hold. Every answer before it comes, if late on a
// busy machine, so only the waits from there on are short: a silent server's, a reply cut off.
enum class QuickFrom { Connect, Deliver, Quit, Never };

// One unattended-style run against the scripted server: Connect, Deliver with a log file on disk,
// Quit; the results and texts of each step kept apart.
struct CWireRun {
    CScriptedServer server;
    CSessionRig rig;
    CScratchFolder scratch;
    std::string logPath = scratch.Path() + "/run.log";
    std::FILE* log = nullptr;
    CTransportLimits limits;
    QuickFrom quickFrom;
    int connected = -1, delivered = -1, quit = -1;
    std::string connectError, deliverError, quitError;

    explicit CWireRun(CScript script, CTransportLimits limits = ShortLimits(), QuickFrom quickFrom = QuickFrom::Connect)
        : server(std::move(script)), rig(server.Port()), limits(limits), quickFrom(quickFrom)
    {
        rig.platform.tempFolder = scratch.Path();
        log = std::fopen(logPath.c_str(), "ab");
    }
    ~CWireRun()
    {
        if (log)
            std::fclose(log);
    }

    void Run(CMailMessage& message)
    {
        const auto limitsFor = [this](QuickFrom step) { return step >= quickFrom ? limits : PatientLimits(); };
        rig.session.SetLimits(limitsFor(QuickFrom::Connect));
        connected = rig.Connect();
        connectError = rig.session.GetErrorText();
        if (connected) {
            rig.session.SetLimits(limitsFor(QuickFrom::Deliver));
            delivered = rig.Deliver(message, log);
            deliverError = rig.session.GetErrorText();
        }
        rig.session.SetLimits(limitsFor(QuickFrom::Quit));
        quit = rig.session.Quit();
        quitError = rig.session.GetErrorText();
        rig.session.First().Channel().Close();
    }

    std::string Log()
    {
        std::fflush(log);
        return ReadFile(logPath);
    }
    // What the server received after the opening.
    std::string Sent()
    {
        std::string all = server.Received();
        return all.compare(0, kOpening.size(), kOpening) == 0 ? all.substr(kOpening.size()) : "opening: " + all;
    }
};

// A tmpfs of `size` bytes mounted on a folder of its own under a scratch folder, unmounted when
// the object goes. Mounting needs root: where it is refused the test fails in CI and is skipped
// elsewhere (QUILLET_REQUIRE_MOUNT).
class CSmallFileSystem {
public:
    explicit CSmallFileSystem(std::size_t size)
    {
        path = scratch.Path() + "/fs";
        fs::create_directory(path);
        const std::string options = "size=" + std::to_string(size) + ",mode=0755";
        if (::mount("tmpfs", path.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0)
            mounted = true;
        else
            failure = std::string("cannot mount a tmpfs on ") + path + ": " + std::strerror(errno);
    }
    ~CSmallFileSystem()
    {
        // Lazily, so a file a failed test left open cannot keep the mount alive.
        if (mounted && ::umount2(path.c_str(), MNT_DETACH) != 0)
            ADD_FAILURE() << "cannot unmount " << path << ": " << std::strerror(errno);
    }
    CSmallFileSystem(const CSmallFileSystem&) = delete;
    CSmallFileSystem& operator=(const CSmallFileSystem&) = delete;

    bool Mounted() const { return mounted; }
    const std::string& Failure() const { return failure; }
    const std::string& Path() const { return path; }

    // Takes every free byte but `leave` with a filler file; true when a write then failed with
    // ENOSPC, as the fault needs.
    bool Fill(std::size_t leave = 0)
    {
        const std::string filler = path + "/filler." + std::to_string(fillers++);
        int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0)
            return false;
        static const std::string page(4096, 'f');
        std::size_t free = FreeBytes();
        std::size_t want = free > leave ? free - leave : 0;
        while (want > 0) {
            ssize_t n = ::write(fd, page.data(), std::min(want, page.size()));
            if (n <= 0)
                break;
            want -= static_cast<std::size_t>(n);
        }
        const bool full = leave > 0 || (::write(fd, "x", 1) < 0 && errno == ENOSPC);
        ::close(fd);
        return full;
    }

    // Removes everything on it.
    void Empty()
    {
        for (const std::string& name : FileNames(path))
            fs::remove_all(path + "/" + name);
        fillers = 0;
    }

    std::size_t FreeBytes() const
    {
        struct statvfs status{};
        return ::statvfs(path.c_str(), &status) == 0 ? status.f_bavail * status.f_frsize : 0;
    }

private:
    CScratchFolder scratch;   // outlives the mount: members go in reverse order
    std::string path;
    std::string failure;
    bool mounted = false;
    int fillers = 0;
};

}  // namespace faults

// Fails in CI (the CI environment variable set) and skips elsewhere when the test's own file
// system could not be mounted.
#define QUILLET_REQUIRE_MOUNT(fileSystem)                                                              \
    do {                                                                                               \
        if (!(fileSystem).Mounted()) {                                                                 \
            if (std::getenv("CI"))                                                                     \
                FAIL() << (fileSystem).Failure();                                                      \
            GTEST_SKIP() << (fileSystem).Failure() << " (mounting needs root; in CI this fails)";      \
        }                                                                                              \
    } while (0)
