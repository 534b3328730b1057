// postfix_relay.h: a private Postfix on loopback that relays whatever it is handed to a sink
// (tests/servers/submission_server.py --relay), for the tests that hand a run to a real mail
// transfer agent: over SMTP on Port(), or through its own sendmail with ConfigFolder().
// The sink stores each message whole as Mail()/NNNN.eml, then its envelope as NNNN.json.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/scratch_folder.h"
#include "support/test_files.h"
#include "support/child_server.h"

class CPostfixRelay {
public:
    CPostfixRelay() : server("submission_server.py", {"--relay", "--folder", OpenFolder(folder)}) {}

    // 0 when it did not start; Failure() says why.
    int Port() const { return server.Port(); }
    const std::string& Failure() const { return server.Failure(); }
    std::string Mail() const { return folder.Path() + "/mail"; }
    // For Postfix's sendmail: `-C` and this folder.
    std::string ConfigFolder() const { return folder.Path() + "/postfix-conf"; }

    // Waits until `copies` messages have reached the sink, or a minute passed without another.
    void AwaitCopies(int copies) const
    {
        int seen = -1;
        auto lastProgress = std::chrono::steady_clock::now();
        while (std::chrono::steady_clock::now() - lastProgress < std::chrono::minutes(1)) {
            const int now = CountFiles(Mail(), ".json");
            if (now >= copies)
                return;
            if (now != seen) {
                seen = now;
                lastProgress = std::chrono::steady_clock::now();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }

    // The last `n` messages the sink stored, oldest first; their envelopes are stored, so they
    // are whole.
    std::vector<std::string> LastCopies(std::size_t n) const
    {
        std::vector<std::string> files;
        for (const std::string& name : FileNames(Mail()))
            if (name.size() > 5 && name.ends_with(".json"))
                files.push_back(Mail() + "/" + name.substr(0, name.size() - 5) + ".eml");
        std::sort(files.begin(), files.end());
        files.erase(files.begin(), files.end() - static_cast<std::ptrdiff_t>(std::min(n, files.size())));
        return files;
    }

private:
    // Postfix's own users read the configuration below it.
    static std::string OpenFolder(const CScratchFolder& scratch)
    {
        std::filesystem::permissions(scratch.Path(), std::filesystem::perms(0755));
        return scratch.Path();
    }

    CScratchFolder folder;
    CChildServer server;
};
