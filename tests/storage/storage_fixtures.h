// Shared helpers of the storage tests: a scratch folder, a current-directory guard, a fixed clock,
// and a file-size limit that makes write() fail part-way through a file.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

#include "platform/platform.h"
#include "support/scratch_folder.h"
#include "support/test_files.h"

inline std::string StorageData(const std::string& name)
{
    return std::string(QUILLET_TEST_DATA) + "/storage/data/" + name;
}

// Changes the current directory for one test and restores it.
class CCurrentFolder {
public:
    explicit CCurrentFolder(const std::string& folder) : saved(std::filesystem::current_path())
    {
        std::filesystem::current_path(folder);
    }
    ~CCurrentFolder() { std::filesystem::current_path(saved); }

private:
    std::filesystem::path saved;
};

class CFixedPlatform : public CPlatform {
public:
    explicit CFixedPlatform(std::time_t now) : now(now) {}
    std::time_t Now() const override { return now; }
    std::string LocalHostName() const override { return "host.example"; }
    std::string TempFolder() const override { return "/nonexistent"; }
    std::vector<std::string> MimeTypeFiles() const override { return {}; }
    std::string LocalDateText(std::time_t) const override { return "date"; }
    std::string LocalTimeText(std::time_t) const override { return "time"; }

    std::time_t now;
};

// While alive, any file write past `bytes` fails with EFBIG instead of raising SIGXFSZ: the disk
// filling up, as the writer sees it.
class CFileSizeLimit {
public:
    explicit CFileSizeLimit(rlim_t bytes)
    {
        ::getrlimit(RLIMIT_FSIZE, &saved);
        savedSignal = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit = saved;
        limit.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~CFileSizeLimit()
    {
        ::setrlimit(RLIMIT_FSIZE, &saved);
        std::signal(SIGXFSZ, savedSignal);
    }

private:
    rlimit saved{};
    void (*savedSignal)(int) = nullptr;
};
