// Shared by the mime tests: a platform with a fixed clock and fixture mime.types files, a user
// interface that records its dialogs, and the path of a fixture file.
#pragma once

#include <cstdlib>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/user_interface.h"
#include "support/scratch_folder.h"
#include "support/test_files.h"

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

