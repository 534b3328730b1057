// mapi_test_support.h: files, the sendmail command, and reading a message back with Python's
// email package (tests/servers/check_message.py), for the provider tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "child_server.h"

inline std::string ReadFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void WriteFile(const std::string& path, const std::string& bytes)
{
    std::ofstream(path, std::ios::binary) << bytes;
}

// Sets QUILLET_SENDMAIL for the test and puts the old value back afterwards.
class CMailCommandSetting {
public:
    explicit CMailCommandSetting(const std::string& command)
    {
        if (const char* old = std::getenv("QUILLET_SENDMAIL"))
            saved = old, hadValue = true;
        setenv("QUILLET_SENDMAIL", command.c_str(), 1);
    }
    ~CMailCommandSetting()
    {
        if (hadValue)
            setenv("QUILLET_SENDMAIL", saved.c_str(), 1);
        else
            unsetenv("QUILLET_SENDMAIL");
    }

private:
    std::string saved;
    bool hadValue = false;
};

// Reads `messagePath` with check_message.py into `out`; empty on success, else the report.
inline std::string CheckMessage(const std::string& messagePath, const std::string& out)
{
    std::string report;
    int status = RunCommand("/usr/bin/python3 '" + std::string(QUILLET_TEST_DATA) + "/servers/check_message.py' '" +
                                messagePath + "' '" + out + "' 2>&1",
                            &report);
    return status == 0 ? "" : "check_message: " + report;
}

inline int CountFiles(const std::string& folder, const std::string& extension)
{
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        if (entry.path().extension() == extension)
            ++count;
    return count;
}
