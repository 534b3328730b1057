// test_files.h: whole-file reads and writes, byte for byte, and folder listings for the tests.
#pragma once

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

// The file's bytes; empty when it cannot be read.
inline std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Replaces the file's content with `bytes` (no newline translation).
inline void WriteFile(const std::string& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Names of everything in `folder`, sorted: to spot a leftover file.
inline std::vector<std::string> FileNames(const std::string& folder)
{
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// How many files in `folder` end with `extension` (".eml").
inline int CountFiles(const std::string& folder, const std::string& extension)
{
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        if (entry.path().extension() == extension)
            ++count;
    return count;
}

// Each message of the Maildir folder `base` with its flags (the letters after ":2,", as IMAP
// keeps them), by content: Dovecot renames a file it has read, never changes it.
inline std::multimap<std::string, std::string> MaildirMessages(const std::string& base)
{
    std::multimap<std::string, std::string> all;
    for (const char* part : {"/new", "/cur"}) {
        if (!std::filesystem::exists(base + part))
            continue;
        for (const auto& entry : std::filesystem::directory_iterator(base + part)) {
            const std::string name = entry.path().filename().string();
            const std::size_t info = name.find(":2,");
            all.emplace(ReadFile(entry.path().string()), info == std::string::npos ? "" : name.substr(info + 3));
        }
    }
    return all;
}
