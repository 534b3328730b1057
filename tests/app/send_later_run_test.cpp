// Send later without a window, against the real SMTP and POP3 test servers behind gates that
// count connections: times refused at once by the built program, the files a run needs checked at
// once, and nothing connected, logged in to or asked of a token source before the time.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <filesystem>

#include "delivery/send_later.h"
#include "send_run.h"
#include "support/relay_gate.h"
#include "support/scratch_folder.h"
#include "support/test_files.h"
#include "support/child_server.h"
#include "support/run_rig.h"

namespace {

namespace fs = std::filesystem;

constexpr const char* kUser = "mailer";
constexpr const char* kPassword = "s3cret";

// `seconds` from now as the program's users write a time: local, to the minute.
std::string LocalMinute(std::time_t seconds)
{
    const std::time_t when = std::time(nullptr) + seconds;
    std::tm local{};
    localtime_r(&when, &local);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &local);
    return text;
}

// Records the wait's texts and, at each slice of it, what the servers have seen; moves the clock
// on an hour a slice.
class CWaitWatch : public CProgress {
public:
    CWaitWatch(CClockPlatform& platform, const std::function<int()>& seen) : platform(platform), seen(seen) {}

    void SetProgress(std::uint64_t) override
    {
        if (textId != kTextStartCaption)
            return;
        seenDuringWait += seen();
        ++slices;
        if (slices == cancelAt) {
            *cancelFlag = 1;
            *ownerSlot = nullptr;
            return;
        }
        platform.clock += 60 * 60 * 1000;
    }
    void Close() override {}
    void SetWaiting(const std::string& text) override
    {
        if (textId == kTextStartCaption)
            texts.push_back(text);
    }

    CProgressFactory Factory()
    {
        return [this](CProgress** slot, std::uint64_t, int* flag, int id) -> CProgress* {
            ownerSlot = slot;
            cancelFlag = flag;
            textId = id;
            return this;
        };
    }

    int slices = 0;
    int cancelAt = 0;
    int seenDuringWait = 0;
    std::vector<std::string> texts;

private:
    CClockPlatform& platform;
    std::function<int()> seen;
    int textId = 0;
    int* cancelFlag = nullptr;
    CProgress** ownerSlot = nullptr;
};

class SendLater : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_NE(smtp.Port(), 0) << smtp.Failure();
        ASSERT_NE(pop.Port(), 0) << pop.Failure();
        dir = scratch.Path();
        fs::create_directories(dir + "/cards");
        WriteFile(dir + "/brochure.pdf", "%PDF-1.4\n");
        WriteFile(dir + "/cards/Ada.pdf", "%PDF-1.4\n");
        WriteFile(dir + "/cards/Alan.pdf", "%PDF-1.4\n");
        const std::string head = "From: Club <club@example.test>\r\nTo: \r\nSubject: Welcome\r\n"
                                 "Content-type: Multipart/Mixed; boundary=\"x\"\r\n\r\n";
        WriteFile(dir + "/welcome.msg", head + dir + "/brochure.pdf\r\n\r\nHello FirstName\r\n");
        // Each member's own card: Grace has none.
        WriteFile(dir + "/cards.msg", head + dir + "/cards/FirstName.pdf\r\n\r\nHello FirstName\r\n");
        WriteFile(dir + "/members.csv", "Delimiter=;\r\nFirstName;E-Mail\r\nAda;ada@example.test\r\n"
                                        "Alan;alan@example.test\r\nGrace;grace@example.test\r\n");
        WriteFile(dir + "/club.lst", "0\r\n127.0.0.1:" + std::to_string(smtpGate.port) + "\r\n127.0.0.1\r\n" + kUser +
                                         "\r\n" + kPassword + "\r\n" + dir + "/welcome.msg\r\n" + dir + "/cards.msg");
        // The POP3 login goes through its gate too.
        setenv("QUILLET_POP3_PORT", std::to_string(popGate.port).c_str(), 1);
    }

    // The built program without a display; its status, standard error in `errorText`. A run that
    // waited instead of refusing at once is stopped after a minute (status 124).
    int Run(const std::string& arguments, std::string& errorText)
    {
        const int status = RunCommand("cd '" + dir + "' && env -i PATH=/usr/bin:/bin HOME='" + dir + "' XDG_CONFIG_HOME='" +
                                      dir + "/config' XDG_STATE_HOME='" + dir + "/state' QUILLET_POP3_PORT=" +
                                      std::to_string(popGate.port) + " timeout 60 '" QUILLET_BINARY "' " + arguments +
                                      " 2>'" + dir + "/stderr' >/dev/null");
        errorText = ReadFile(dir + "/stderr");
        return status;
    }

    int Journals() const
    {
        const std::string folder = dir + "/journals";
        return fs::exists(folder) ? CountFiles(folder, ".journal") : 0;
    }

    CScratchFolder scratch;
    CScratchFolder smtpFolder;
    CScratchFolder popFolder;
    CChildServer smtp{"smtp_server.py", {"--folder", smtpFolder.Path(), "--user", kUser, "--password", kPassword}};
    CChildServer pop{"pop3_server.py", {"--folder", popFolder.Path(), "--user", kUser, "--password", kPassword}};
    CRelayGate smtpGate{smtp.Port()};
    CRelayGate popGate{pop.Port()};
    std::string dir;
};

// A time that cannot be kept, or --at where nothing runs: refused at once with status 2, the
// time quoted as given, nothing connected and no journal begun.
TEST_F(SendLater, TimesThatCannotBeKeptAreRefusedAtOnce)
{
    const std::string past = LocalMinute(-86400), far = LocalMinute(400 * 86400), tomorrow = LocalMinute(86400);
    const std::string run = " club.lst ada@example.test welcome";
    const std::string needsRun =
        "quillet: --at needs a run: a list file, the recipients and a message name, or --resume JOURNAL.\n";
    struct {
        std::string arguments;
        std::string start;   // of standard error
    } cases[] = {
        {"--at 'next week'" + run, "quillet: The start time \"next week\" cannot be read: write it as YYYY-MM-DD HH:MM"},
        {"--at '2027-02-30 08:00'" + run, "quillet: The start time \"2027-02-30 08:00\" cannot be read"},
        {"--at '" + past + "'" + run, "quillet: The start time \"" + past + "\" has passed (it is "},
        {"--at '" + far + "'" + run, "quillet: The start time \"" + far + "\" is more than 366 days ahead. Nothing was sent.\n"},
        {"--at '" + tomorrow + "' club.lst", needsRun},
        {"--at '" + tomorrow + "' --preview out" + run, needsRun},
        // A check sends nothing, so it has nothing to wait for.
        {"--at '" + tomorrow + "' --check" + run, "quillet: usage: quillet ["},
        // The files a run needs: the brochure gone, and Grace's own card that never was.
        {"--at '" + tomorrow + "'" + run, "quillet: " + dir + "/brochure.pdf was not found.\n"},
        {"--at '" + tomorrow + "' club.lst ./members.csv cards", "quillet: " + dir + "/cards/Grace.pdf was not found.\n"},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.arguments);
        if (c.start.find("brochure") != std::string::npos)
            fs::remove(dir + "/brochure.pdf");
        std::string errorText;
        EXPECT_EQ(Run(c.arguments, errorText), 2);
        EXPECT_EQ(errorText.substr(0, c.start.size()), c.start);
    }
    EXPECT_EQ(smtpGate.connections, 0);
    EXPECT_EQ(popGate.connections, 0);
    EXPECT_EQ(CountFiles(smtpFolder.Path(), ".eml"), 0);
    EXPECT_FALSE(fs::exists(dir + "/state/quillet") && !fs::is_empty(dir + "/state/quillet"));
}

// Eight hours ahead, with the POP3 login first or an OAuth token from the password command: while
// the clock moves on towards the time, no server hears from the run and no token is asked for;
// at the time it goes, the POP3 login first. Cancel meanwhile ends it with nothing sent and no
// journal left.
TEST_F(SendLater, NothingIsConnectedOrAskedForBeforeTheTime)
{
    struct {
        const char* name;
        int popFirst;
        int signIn;
        int cancelAt;
    } cases[] = {{"POP3 login first", 1, 0, 0}, {"OAuth token", 0, 1, 0}, {"canceled", 1, 0, 3}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int smtpBefore = smtpGate.connections, popBefore = popGate.connections;
        const int mailBefore = CountFiles(smtpFolder.Path(), ".eml"), journalsBefore = Journals();
        const std::string asked = dir + "/asked-" + std::to_string(c.signIn);
        CClockPlatform platform;
        platform.clock = SystemPlatform().NowMilliseconds();
        // The command has run and ended whenever the run asked it: its file is whole.
        auto tokens = [&] {
            const std::string lines = ReadFile(asked);
            return static_cast<int>(std::count(lines.begin(), lines.end(), '\n'));
        };
        CWaitWatch watch(platform, [&] {
            return smtpGate.connections - smtpBefore + popGate.connections - popBefore + tokens();
        });
        watch.cancelAt = c.cancelAt;
        CMemorySettingsStore settings;
        settings.values["Force POP check"] = c.popFirst;
        settings.values["Sign-in"] = c.signIn;
        if (c.signIn)
            settings.texts["Password command"] = "echo asked >>'" + asked + "'; echo token";
        CSilentUserInterface ui;
        CSendContext context(settings, ui, watch.Factory(), platform);
        context.journalFolder = dir + "/journals";
        context.LoadList(dir + "/club.lst");
        CRunOptions options;
        options.startAt = platform.clock + 8 * 60 * 60 * 1000;
        const CSendResult result = context.Send(0, "ada@example.test", options);

        EXPECT_EQ(watch.seenDuringWait, 0);
        ASSERT_FALSE(watch.texts.empty());
        EXPECT_NE(watch.texts.front().find(", in 8:00:00"), std::string::npos) << watch.texts.front();
        if (c.cancelAt) {
            EXPECT_EQ(watch.slices, c.cancelAt);
            EXPECT_EQ(result.text, "Send later canceled: nothing was sent.");
            EXPECT_EQ(smtpGate.connections + popGate.connections, smtpBefore + popBefore);
            EXPECT_EQ(Journals(), journalsBefore);
        } else if (c.signIn) {
            EXPECT_EQ(watch.slices, 8);
            EXPECT_EQ(tokens(), 1);   // asked for at the time; the plain server then refuses OAuth
            EXPECT_EQ(result.outcome, SendOutcome::Failed);
        } else {
            EXPECT_EQ(watch.slices, 8);
            EXPECT_EQ(result.outcome, SendOutcome::Sent) << result.text;
            EXPECT_EQ(popGate.connections, popBefore + 1);
            EXPECT_EQ(CountFiles(smtpFolder.Path(), ".eml"), mailBefore + 1);
        }
    }
}

}  // namespace
