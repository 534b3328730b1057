// The delivery run against a recording destination: how recipients are batched into copies,
// personalized copies, pauses, progress, Cancel at every step, refusals and failures, the log.
// The SMTP and local-mail-system destinations have their own tests of what they do with a copy.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <set>

#include "platform/text.h"
#include "recipients/recipient_stream.h"
#include "recipients/recipients.h"
#include "support/scratch_folder.h"
#include "support/test_files.h"
#include "delivery/delivery_run.h"
#include "delivery/journal.h"
#include "net/poll_loop.h"
#include "support/transport_test_support.h"

namespace {

using Events = std::vector<std::string>;

// Records each call as a line; refuses the recipients in `refused`, fails where told to.
class CRecordingDestination : public CDestination {
public:
    bool ComposesCopies() const override { return composes; }
    bool StartCopy(CDeliveryRun& run) override
    {
        events.push_back("start");
        if (failStart) {
            events.back() += " failed";
            run.Fail(CFailure::Refused("421 closing", "421:closing"));
        }
        return !failStart;
    }
    bool AddRecipient(CDeliveryRun& run, const std::string& address) override
    {
        events.push_back("rcpt " + address);
        run.Log("RCPT " + address + "\r\n");
        if (refused.count(address) == 0)
            return true;
        run.Fail(CFailure::Refused("550 no such user", "550:no such user " + address));
        return false;
    }
    bool DiscardCopy(CDeliveryRun&) override
    {
        events.push_back("discard");
        return true;
    }
    End EndCopy(CDeliveryRun& run, const CCopy& copy) override
    {
        std::string line = "end row " + std::to_string(copy.row) + ": " + copy.text;
        for (const std::string& path : copy.attachments)
            line += " [" + path + "]";
        events.push_back(line);
        run.CountData(100);
        if (abandon) {
            run.Fail(CFailure::Final("read error"));
            return End::Abandoned;
        }
        return End::Delivered;
    }

    Events events;
    std::set<std::string> refused;
    bool composes = true;
    bool failStart = false;
    bool abandon = false;
};

class DeliveryRun : public ::testing::Test {
protected:
    void SetUp() override
    {
        settings.pause = [this](int millis) { pauses.push_back(copiesSeen()); (void)millis; };
        message.from = "ann@example.com";
        message.subject = "Hi";
        message.body = "Hello FirstName\r\n";
    }

    int copiesSeen() const
    {
        return static_cast<int>(std::count(destination.events.begin(), destination.events.end(), "start"));
    }

    void Recipients(int n)
    {
        for (int i = 0; i < n; ++i) {
            message.recipientAddresses.push_back("r" + std::to_string(i) + "@x.test");
            message.recipientNames.push_back("");
        }
    }

    // A table of `n` rows, FirstName and Email; the addresses are the run's recipients.
    void Table(int n)
    {
        message.recipientTable.delimiter = ";";
        message.recipientTable.rows.push_back({"FirstName", "Email"});
        for (int i = 0; i < n; ++i)
            message.recipientTable.rows.push_back({"Name" + std::to_string(i), "r" + std::to_string(i) + "@x.test"});
        Recipients(n);
    }

    int Run(std::FILE* log = nullptr)
    {
        CDeliveryRun run(message, settings, errorText, log, ui, platform, progress.Factory());
        const int result = run.Run(destination);
        failure = run.Failure();
        return result;
    }

    CMailMessage message;
    CRecordingDestination destination;
    CRunSettings settings;
    std::string errorText;
    CFailure failure;   // the run's, as it ended
    CSilentUserInterface ui;
    CFixedPlatform platform;
    CRecordingProgress progress;
    std::vector<int> pauses;
};

TEST_F(DeliveryRun, RecipientsGoInCopiesOfCopySize)
{
    struct Case {
        int copySize;
        Events events;
    } cases[] = {
        {2, {"start", "rcpt r0@x.test", "rcpt r1@x.test", "end row -1: Hello FirstName\r\n", "start", "rcpt r2@x.test",
             "end row -1: Hello FirstName\r\n"}},
        // A copy size of 0 would make copies of nobody and never end.
        {0, {"start", "rcpt r0@x.test", "end row -1: Hello FirstName\r\n", "start", "rcpt r1@x.test",
             "end row -1: Hello FirstName\r\n", "start", "rcpt r2@x.test", "end row -1: Hello FirstName\r\n"}},
    };
    for (const Case& c : cases) {
        SetUp();
        message.recipientAddresses.clear();
        destination.events.clear();
        Recipients(3);
        settings.copySize = c.copySize;
        EXPECT_EQ(Run(), 1);
        EXPECT_EQ(destination.events, c.events) << c.copySize;
        EXPECT_EQ(errorText, "");
    }
}

// A signer that signs everything and never fails, so only the run's own decision is seen.
class CAnySigner : public CCopySigner {
public:
    bool Signs(const std::string&) const override { return true; }
    std::string Sign(std::string_view, const std::function<bool(std::string_view&, std::string&)>&,
                     std::string&) const override
    {
        return "DKIM-Signature: x\r\n";
    }
    std::string Notice(const std::string&) const override { return {}; }
};

// A mail system that composes its own copies would send them unsigned: with a signer the run
// sends nothing and says why.
TEST_F(DeliveryRun, SignedRunRefusesAMailSystemThatComposesItsCopies)
{
    Recipients(2);
    message.signer = std::make_shared<CAnySigner>();
    EXPECT_EQ(Run(), 0);
    EXPECT_TRUE(destination.events.empty());
    EXPECT_NE(errorText.find("DKIM signing needs the SMTP server or a preview"), std::string::npos) << errorText;
}

TEST_F(DeliveryRun, PersonalizedCopiesCarryTheirRow)
{
    Table(2);
    message.cc = "desk@x.test";
    message.bcc = "boss@x.test";
    message.attachments = {"/v/FirstName.txt", "/v/all.pdf"};
    settings.copySize = 25;

    // A mail system gets the text and paths filled in and no envelope of Cc and Bcc.
    EXPECT_EQ(Run(), 1);
    EXPECT_EQ(destination.events,
              (Events{"start", "rcpt r0@x.test", "end row 0: Hello Name0\r\n [/v/Name0.txt] [/v/all.pdf]", "start",
                      "rcpt r1@x.test", "end row 1: Hello Name1\r\n [/v/Name1.txt] [/v/all.pdf]"}));

    // An envelope destination takes the Cc and Bcc after every recipient; its parts are encoded
    // by the run, here for files that are missing, so the copies carry no part.
    destination.events.clear();
    destination.composes = false;
    CScratchFolder temp;
    platform.tempFolder = temp.Path();
    EXPECT_EQ(Run(), 1);
    EXPECT_EQ(destination.events,
              (Events{"start", "rcpt r0@x.test", "rcpt desk@x.test", "rcpt boss@x.test",
                      "end row 0: Hello Name0\r\n [/v/Name0.txt] [/v/all.pdf]", "start", "rcpt r1@x.test",
                      "rcpt desk@x.test", "rcpt boss@x.test", "end row 1: Hello Name1\r\n [/v/Name1.txt] [/v/all.pdf]"}));
    EXPECT_TRUE(FileNames(temp.Path()).empty());   // the parts file goes with the run
}

// A table file of 3,000 rows (every fifth repeating an earlier address in capitals), read as the
// run goes: the copies, their rows and the progress are those of the table held whole, with
// copies left out as a resumed run leaves them (jumping across the stream's checkpoints) and a
// limit.
TEST_F(DeliveryRun, StreamedTableMakesTheCopiesOfTheWholeTable)
{
    CScratchFolder folder;
    std::string table = "Delimiter=;\nFirstName;Email\n";
    for (int i = 0; i < 3000; ++i)
        table += "Name" + std::to_string(i) + ";" + (i % 5 == 4 ? "R" + std::to_string(i / 3) + "@X.test" : "r" + std::to_string(i) + "@x.test") + "\n";
    WriteFile(folder / "table.csv", table);
    message.attachments = {"/v/FirstName.txt"};
    settings.skip = [](int number) { return number > 2 && number < 2300 && number % 700 != 0; };
    settings.limit = 2350;
    Events events[2];
    std::vector<std::uint64_t> values[2];
    for (int streamed : {0, 1}) {
        destination.events.clear();
        progress.values.clear();
        const std::string path = folder / "table.csv";
        ASSERT_EQ(streamed ? ExpandRecipientsStreamed(message, path, 1, ui) : ExpandRecipients(message, path, 1, ui), 1);
        ASSERT_EQ(message.recipientStream != nullptr, streamed == 1);
        EXPECT_EQ(Run(), 1) << errorText;
        events[streamed] = destination.events;
        values[streamed] = progress.values;
    }
    EXPECT_EQ(events[1], events[0]);
    EXPECT_EQ(values[1], values[0]);
    ASSERT_EQ(events[0].size(), 3u * (5 + 51));   // copies 1, 2, 700, 1400, 2100 and 2300 to 2350
    EXPECT_EQ(events[0][3 * 3 + 2].substr(0, 21), "end row 1399: Hello N");
}

// The table file is cut short while the run reads it: the run stops with the text that says so
// and starts no copy for rows it cannot read.
TEST_F(DeliveryRun, RecipientFileChangedStopsTheRun)
{
    CScratchFolder folder;
    std::string table = "Delimiter=;\nFirstName;Email\n";
    for (int i = 0; i < 3000; ++i)
        table += "Name" + std::to_string(i) + ";r" + std::to_string(i) + "@x.test\n";
    const std::string path = folder / "table.csv";
    WriteFile(path, table);
    ASSERT_EQ(ExpandRecipientsStreamed(message, path, 1, ui), 1);
    settings.skip = [&](int number) {
        if (number == 3)
            WriteFile(path, table.substr(0, table.size() / 2));   // rewritten in place
        return false;
    };
    EXPECT_EQ(Run(), 0);
    EXPECT_EQ(errorText, FillText(kTextRecipientsChanged, path));
    const auto copies = std::count(destination.events.begin(), destination.events.end(), "start");
    EXPECT_GE(copies, 2);
    EXPECT_LT(copies, 3000);
    EXPECT_EQ(destination.events.back().substr(0, 8), "end row ");
}

TEST_F(DeliveryRun, PausesAfterEveryNCopies)
{
    Recipients(5);
    settings.copySize = 1;
    settings.pauseEvery = 2;
    settings.pauseMillis = 500;
    EXPECT_EQ(Run(), 1);
    EXPECT_EQ(pauses, (std::vector<int>{2, 4}));   // before the third and the fifth copy

    pauses.clear();
    settings.pauseMillis = 0;
    EXPECT_EQ(Run(), 1);
    EXPECT_TRUE(pauses.empty());
}

// A resumed run whose third copy went out before: that copy is passed over, and the pause due
// before it is taken once, not again before the next copy that goes.
TEST_F(DeliveryRun, ACopyPassedOverTakesNoSecondPause)
{
    Recipients(5);
    settings.copySize = 1;
    settings.pauseEvery = 2;
    settings.pauseMillis = 500;
    settings.taken = [](int number, const std::string&) { return number == 3; };
    EXPECT_EQ(Run(), 1);
    EXPECT_EQ(copiesSeen(), 4);
    EXPECT_EQ(pauses, (std::vector<int>{2}));
}

// Without a pause of its own the run pauses in the loop: the window's events keep running, and
// Cancel pressed during the pause ends the run there, long before the pause would.
TEST_F(DeliveryRun, PauseRunsTheLoopAndEndsOnCancel)
{
    struct CWindow : CSilentUserInterface {
        void ProcessEvents() override
        {
            if (++events == 3)
                *progress->cancelFlag = 1;
        }
        CRecordingProgress* progress = nullptr;
        int events = 0;
    } window;
    window.progress = &progress;
    CPollLoop loop(&window);
    Recipients(3);
    settings.copySize = 1;
    settings.pauseEvery = 1;
    settings.pauseMillis = 10 * 60 * 1000;
    settings.pause = nullptr;
    settings.loop = &loop;
    EXPECT_EQ(Run(), 0);
    EXPECT_EQ(window.events, 3);
    EXPECT_EQ(copiesSeen(), 1);
    EXPECT_EQ(errorText, "Message transmission canceled");
}

TEST_F(DeliveryRun, ProgressCountsRecipients)
{
    Recipients(3);
    settings.copySize = 2;
    EXPECT_EQ(Run(), 1);
    EXPECT_EQ(progress.total, 3u * 10240);
    EXPECT_EQ(progress.values, (std::vector<std::uint64_t>{10240, 20480, 30720}));
    EXPECT_EQ(progress.textId, kTextSendingMessage);
    EXPECT_EQ(progress.closed, 1);
}

// Cancel after each recipient in turn: the copy in flight ends with the recipients taken so far,
// no copy starts after it, the progress display is left alone (it went away by itself), and the
// run says it was cancelled, in its result and in the log.
TEST_F(DeliveryRun, CancelAtEveryStep)
{
    Recipients(4);
    settings.copySize = 2;
    for (std::size_t step = 1; step <= 4; ++step) {
        destination.events.clear();
        progress = CRecordingProgress();
        progress.cancelAfter = step;
        errorText.clear();
        CScratchFolder folder;
        std::FILE* log = std::fopen((folder.Path() + "/run.log").c_str(), "wb");
        EXPECT_EQ(Run(log), 0) << step;
        std::fclose(log);

        Events expected;
        for (std::size_t i = 0; i < step; ++i) {
            if (i % 2 == 0)
                expected.push_back("start");
            expected.push_back("rcpt r" + std::to_string(i) + "@x.test");
            if (i % 2 == 1 && i + 1 < step)
                expected.push_back("end row -1: Hello FirstName\r\n");
        }
        expected.push_back("end row -1: Hello FirstName\r\n");
        EXPECT_EQ(destination.events, expected) << step;
        EXPECT_EQ(errorText, "Message transmission canceled") << step;
        EXPECT_TRUE(failure.canceled) << step;
        EXPECT_EQ(progress.closed, 0) << step;
        const std::string text = ReadFile(folder.Path() + "/run.log");
        const std::string end = "Message canceled at 11/14/23 22:13:20, ";
        EXPECT_NE(text.find(end), std::string::npos) << text;
    }
}

TEST_F(DeliveryRun, RefusedRecipients)
{
    Recipients(3);
    settings.copySize = 2;
    destination.refused = {"r0@x.test", "r1@x.test"};
    // No one in the first copy was accepted: it is discarded, and the run goes on; the refusal's
    // text stays the run's result.
    EXPECT_EQ(Run(), 0);
    EXPECT_EQ(destination.events, (Events{"start", "rcpt r0@x.test", "rcpt r1@x.test", "discard", "start",
                                          "rcpt r2@x.test", "end row -1: Hello FirstName\r\n"}));
    EXPECT_EQ(errorText, "550:no such user r1@x.test");
    EXPECT_EQ(failure.code, 550);
    EXPECT_FALSE(failure.canceled);
}

// A destination that gives no reply (the local mail system) has its recipients' outcomes written
// in the form journals have always held them, and a resume reads them back: the one taken by a
// delivered copy and the one refused are both settled, the one after Cancel is not.
TEST_F(DeliveryRun, DestinationOutcomesInTheJournal)
{
    Recipients(3);
    settings.copySize = 3;
    destination.refused = {"r1@x.test"};
    progress.cancelAfter = 2;
    CScratchFolder folder;
    CJournal journal(platform);
    std::string failureText;
    ASSERT_TRUE(journal.Create(folder.Path(), CJournalHeader(), failureText)) << failureText;
    settings.record = &journal;
    EXPECT_EQ(Run(), 0);
    ASSERT_TRUE(journal.End("canceled", errorText, failureText)) << failureText;
    const std::string text = ReadFile(journal.Path());
    EXPECT_NE(text.find("{\"copy\":1,\"state\":\"delivered\",\"recipients\":[[\"r0@x.test\",\"250 taken by the "
                        "destination\"],[\"r1@x.test\",\"550 refused by the destination\"],[\"r2@x.test\",\"\"]]}\n"),
              std::string::npos)
        << text;
    EXPECT_EQ(journal.Refused(), std::vector<std::size_t>{1});
    CJournalContent content;
    ASSERT_TRUE(ReadJournal(journal.Path(), content, failureText)) << failureText;
    const CResumePlan plan = PlanResume(content, 1, false);
    EXPECT_EQ(plan.settled, (std::map<int, std::set<std::string>>{{1, {"r0@x.test", "r1@x.test"}}}));
    EXPECT_EQ(plan.left, 1);
}

TEST_F(DeliveryRun, FailuresEndTheRunWithTheirText)
{
    Recipients(2);
    settings.copySize = 1;
    destination.failStart = true;
    CScratchFolder folder;
    std::FILE* log = std::fopen((folder.Path() + "/run.log").c_str(), "wb");
    EXPECT_EQ(Run(log), 0);
    std::fclose(log);
    EXPECT_EQ(destination.events, Events{"start failed"});
    EXPECT_EQ(errorText, "421:closing");
    EXPECT_EQ(progress.closed, 1);
    EXPECT_EQ(ReadFile(folder.Path() + "/run.log"),
              "\r\nMessage started: 11/14/23 22:13:20\r\n421:closing\r\n11/14/23 22:13:20, 0 total bytes sent.\r\n");

    // A copy cut off without Cancel is a failure of its own.
    destination.failStart = false;
    destination.abandon = true;
    destination.events.clear();
    EXPECT_EQ(Run(), 0);
    EXPECT_EQ(errorText, "read error");
    EXPECT_EQ(destination.events.size(), 3u);
}

TEST_F(DeliveryRun, LogOfASentRun)
{
    Recipients(2);
    settings.copySize = 1;
    CScratchFolder folder;
    std::FILE* log = std::fopen((folder.Path() + "/run.log").c_str(), "wb");
    EXPECT_EQ(Run(log), 1);
    std::fclose(log);
    EXPECT_EQ(ReadFile(folder.Path() + "/run.log"),
              "\r\nMessage started: 11/14/23 22:13:20\r\nRCPT r0@x.test\r\n"
              "\r\nMessage started: 11/14/23 22:13:20\r\nRCPT r1@x.test\r\n"
              "Message successfully sent at 11/14/23 22:13:20, 200 total bytes sent.\r\n");
}

}  // namespace
