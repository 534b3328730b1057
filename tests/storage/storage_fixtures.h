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

inline std::string StorageData(const std::string& name)
{
    return std::string(QUILLET_TEST_DATA) + "/storage/data/" + name;
}

inline std::string ReadBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline void WriteBytes(const std::string& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A fresh folder (its real path, symbolic links resolved), removed with everything in it.
class CScratchFolder {
public:
    CScratchFolder()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "quillet-storage-XXXXXX").string();
        if (!::mkdtemp(pattern.data()))
            ADD_FAILURE() << "mkdtemp failed";
        path = std::filesystem::canonical(pattern).string();
    }
    ~CScratchFolder()
    {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    std::string operator/(const std::string& name) const { return path + "/" + name; }

    // Names of everything in the folder, to spot a leftover temporary file.
    std::vector<std::string> Entries() const
    {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(path))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    std::string path;
};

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
