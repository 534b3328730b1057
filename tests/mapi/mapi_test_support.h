// mapi_test_support.h: files, the sendmail command, and reading a message back with Python's
// email package (tests/servers/check_message.py), for the provider tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "support/child_server.h"
#include "support/received_mail.h"
#include "support/test_files.h"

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

