// tests/recipients/fixtures.h: a temporary folder for recipient files written by a test, and a
// user interface that records the messages it is asked to show.
#pragma once

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/user_interface.h"
#include "support/scratch_folder.h"

class CRecordingUserInterface : public CUserInterface {
public:
    void ShowMessage(const std::string& text) override { messages.push_back(text); }
    bool ChooseExistingFile(std::string&, const std::string&) override { return false; }

    std::vector<std::string> messages;
};

// A scratch folder for recipient files.
class CTempFolder : public CScratchFolder {
public:
    // Writes `bytes` to `name` in the folder (no newline translation); returns the file's path.
    std::string Write(const std::string& name, const std::string& bytes) const
    {
        const std::string file = path + "/" + name;
        std::ofstream out(file, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        EXPECT_TRUE(out.good()) << "cannot write " << file;
        return file;
    }
};
