// A provider that throttles: a private Postfix on loopback (tests/servers/submission_server.py
// --relay --message-rate) whose anvil counts this client's MAIL commands per short time unit. The
// one over the rate is answered "450 4.7.1 Error: too much mail from 127.0.0.1", then "421 4.7.0
// ... Error: too many errors", and the connection is closed, as throttling providers do. The
// built program runs unattended against it: with Retries every copy still arrives once; without,
// the run ends with status 75 and its journal finishes the run later; with "Copies per minute"
// at the provider's rate no refusal comes at all, whatever the number of connections.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <regex>
#include <thread>

#include "support/await.h"
#include "support/received_mail.h"
#include "support/scratch_folder.h"
#include "support/test_files.h"
#include "support/child_server.h"

namespace {

namespace fs = std::filesystem;

struct CResult {
    int status = -1;
    std::string errors;
};

class PostfixThrottling : public testing::Test {
protected:
    // Starts Postfix taking `rate` messages per `unit` seconds from this client, and writes a run
    // of `copies` personalized copies with `settings` ([Settings] lines, Connections 2 or more).
    void Start(int rate, int unit, int copies, const std::string& settings)
    {
        this->copies = copies;
        this->unit = std::chrono::seconds(unit);
        fs::permissions(relayFolder.Path(), fs::perms(0755));
        relay = std::make_unique<CChildServer>(
            "submission_server.py", std::vector<std::string>{"--relay", "--folder", relayFolder.Path(), "--message-rate",
                                                             std::to_string(rate), "--rate-unit", std::to_string(unit),
                                                             "--errors", "1"});
        ASSERT_NE(relay->Port(), 0) << relay->Failure();
        WriteFile(dir + "/news.msg", "From: Club <club@example.test>\r\nTo: \r\nSubject: News\r\n\r\n\r\n\r\n"
                                     "Dear member Number,\r\nthe club meets on Friday.\r\n");
        std::string table = "Delimiter=,\r\nEmail,Number\r\n";
        for (int i = 1; i <= copies; ++i)
            table += "m" + std::to_string(i) + "@throttled.test," + std::to_string(i) + "\r\n";
        WriteFile(dir + "/members.csv", table);
        // No user, and more than one connection in every run here: the session then says no AUTH,
        // which a relay refuses and which would count towards the 421.
        WriteFile(dir + "/club.lst", "0\r\n127.0.0.1:" + std::to_string(relay->Port()) + "\r\n127.0.0.1\r\n\r\n\r\n" +
                                         dir + "/news.msg");
        fs::create_directories(dir + "/config/Tavrix Software Inc.");
        WriteFile(dir + "/config/Tavrix Software Inc./Quillet.conf", "[Settings]\n" + settings);
    }

    CResult Run(const std::string& arguments)
    {
        CResult result;
        result.status = RunCommand("cd '" + dir + "' && env -i PATH=/usr/bin:/bin HOME='" + dir + "' XDG_CONFIG_HOME='" +
                                   dir + "/config' '" QUILLET_BINARY "' " + arguments + " 2>'" + dir + "/stderr'");
        result.errors = ReadFile(dir + "/stderr");
        return result;
    }

    // Whether Postfix has passed on everything it took: its queue holds no message file.
    bool QueueEmpty() const
    {
        for (const char* queue : {"maildrop", "incoming", "active", "deferred", "hold"}) {
            const fs::path folder = relayFolder.Path() + "/postfix-queue/" + queue;
            std::error_code error;
            for (auto it = fs::recursive_directory_iterator(folder, error); !error && it != fs::end(it);
                 it.increment(error))
                if (it->is_regular_file())
                    return false;
        }
        return true;
    }

    // Every member got exactly one copy, once Postfix has relayed all it took.
    void ExpectEveryCopyOnce()
    {
        ASSERT_TRUE(Await([&] { return CountFiles(mail, ".json") >= copies && QueueEmpty(); }))
            << CountFiles(mail, ".json") << " of " << copies << " copies relayed";
        const std::map<std::string, int> got = DeliveriesPerAddress(mail, "throttled.test");
        EXPECT_EQ(got.size(), std::size_t(copies));
        for (int i = 1; i <= copies; ++i) {
            const auto it = got.find("m" + std::to_string(i) + "@throttled.test");
            EXPECT_EQ(it == got.end() ? 0 : it->second, 1) << "m" << i;
        }
    }

    // The run's journal, whole: the run has ended.
    std::string JournalText() const
    {
        std::string text;
        for (const auto& entry : fs::directory_iterator(dir + "/.local/state/quillet"))
            if (entry.path().extension() == ".journal")
                text += ReadFile(entry.path().string());
        return text;
    }

    // How many times the run's copies were handed over, each attempt of a retried copy apart.
    int Attempts() const
    {
        const std::string text = JournalText();
        int count = 0;
        for (std::size_t at = 0; (at = text.find("\"state\":\"handing\"", at)) != std::string::npos; ++at)
            ++count;
        return count;
    }

    CScratchFolder relayFolder;
    CScratchFolder scratch;
    std::string dir = scratch.Path();
    std::string mail = relayFolder.Path() + "/mail";
    std::unique_ptr<CChildServer> relay;
    int copies = 0;
    std::chrono::seconds unit{0};   // the provider's time unit
};

// The sixth copy meets the 450 and the 421 on whichever connection carries it; with Retries it is
// tried again on a new connection after the first pause (30 s), when the provider's unit is over,
// and so is any other copy refused meanwhile.
TEST_F(PostfixThrottling, RetriesCarryEveryCopyPastThe421)
{
    Start(5, 10, 8, "Retries=3\nConnections=2\n");
    const CResult run = Run("club.lst ./members.csv news");
    ASSERT_EQ(run.status, 0) << run.errors;
    EXPECT_GT(Attempts(), copies) << "never throttled: " << JournalText();
    ExpectEveryCopyOnce();
}

// Without Retries the 421 ends the run as a temporary failure naming its journal. --resume tried
// while the provider still throttles ends the same way; once its unit is over, it sends what is
// left, and nobody gets a copy twice.
TEST_F(PostfixThrottling, WithoutRetriesTheRunEndsFor75AndItsJournalFinishesIt)
{
    Start(5, 10, 8, "Connections=2\n");
    const CResult broken = Run("club.lst ./members.csv news");
    EXPECT_EQ(broken.status, 75) << broken.errors;
    std::smatch found;
    ASSERT_TRUE(std::regex_search(broken.errors, found, std::regex("recorded in (\\S+\\.journal):"))) << broken.errors;
    const std::string journal = found[1].str();
    ASSERT_TRUE(Await([&] { return QueueEmpty(); }));
    EXPECT_LT(CountFiles(mail, ".json"), copies) << "never throttled";

    CResult resumed;
    const auto deadline = std::chrono::steady_clock::now() + unit + kAwaitLimit;
    while ((resumed = Run("--resume '" + journal + "'")).status == 75 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::seconds(1));   // anvil counts in whole seconds
    EXPECT_EQ(resumed.status, 0) << resumed.errors;
    ExpectEveryCopyOnce();
}

// Three copies a minute over three connections against a provider taking three per 20 s: the
// limit holds for the run as a whole, so the provider never refuses (without Retries a refusal
// would end the run), and the second three go a minute after the first. A limit per connection,
// or none, meets the 450 at once.
TEST_F(PostfixThrottling, CopiesPerMinuteAtTheProvidersRateMeetNoRefusal)
{
    Start(3, 20, 6, "Connections=3\nCopies%20per%20minute=3\n");
    const CResult run = Run("club.lst ./members.csv news");
    ASSERT_EQ(run.status, 0) << run.errors << JournalText();
    ExpectEveryCopyOnce();
}

}  // namespace
