// Shared by the mime tests: a platform with a fixed clock and fixture mime.types files, a user
// interface that records its dialogs, a scratch folder, and small file helpers.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/user_interface.h"

class CFakePlatform : public CPlatform {
public:
    std::time_t now = 0;
    std::vector<std::string> mimeTypeFiles;

    std::time_t Now() const override { return now; }
    std::string LocalHostName() const override { return "test.host"; }
    std::string TempFolder() const override { return "/tmp"; }
    std::vector<std::string> MimeTypeFiles() const override { return mimeTypeFiles; }
    std::string LocalDateText(std::time_t) const override { return "date"; }
    std::string LocalTimeText(std::time_t) const override { return "time"; }
};

class CRecordingUserInterface : public CUserInterface {
public:
    bool answer = false;          // OK or Cancel
    std::string choice;           // what OK hands back
    std::vector<std::string> askedPaths;
    std::vector<std::string> filters;

    void ShowMessage(const std::string&) override {}
    bool ChooseExistingFile(std::string& path, const std::string& filter) override
    {
        askedPaths.push_back(path);
        filters.push_back(filter);
        if (answer)
            path = choice;
        return answer;
    }
};

inline std::string FixturePath(const std::string& name)
{
    const char* root = std::getenv("QUILLET_TEST_DATA");
    return std::string(root && *root ? root : QUILLET_TEST_DATA) + "/mime/fixtures/" + name;
}

// A fresh folder under the temporary folder, removed with the object.
class CScratchFolder {
public:
    CScratchFolder()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "quillet-mime-XXXXXX").string();
        path = mkdtemp(pattern.data()) ? pattern : std::string();
    }
    ~CScratchFolder()
    {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    std::string operator/(const std::string& name) const { return path + "/" + name; }

    std::string path;
};

inline std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void WriteFile(const std::string& path, const std::string& content)
{
    std::ofstream(path, std::ios::binary) << content;
}
