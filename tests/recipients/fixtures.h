// tests/recipients/fixtures.h: a temporary folder for recipient files written by a test, and a
// user interface that records the messages it is asked to show.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/user_interface.h"

class CRecordingUserInterface : public CUserInterface {
public:
    void ShowMessage(const std::string& text) override { messages.push_back(text); }
    bool ChooseExistingFile(std::string&, const std::string&) override { return false; }

    std::vector<std::string> messages;
};

// Created empty under $TMPDIR (or /tmp), removed with everything in it.
class CTempFolder {
public:
    CTempFolder()
    {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/quillet-recipients-XXXXXX";
        if (!::mkdtemp(pattern.data()))
            ADD_FAILURE() << "cannot create a temporary folder from " << pattern;
        path = pattern;
    }
    ~CTempFolder()
    {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    CTempFolder(const CTempFolder&) = delete;
    CTempFolder& operator=(const CTempFolder&) = delete;

    // Writes `bytes` to `name` in the folder (no newline translation); returns the file's path.
    std::string Write(const std::string& name, const std::string& bytes) const
    {
        const std::string file = path + "/" + name;
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        EXPECT_TRUE(out.good()) << "cannot write " << file;
        return file;
    }

    std::string path;
};
