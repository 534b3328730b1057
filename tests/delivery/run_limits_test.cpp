// Provider limits inside a send run: the run asks the ledger before every copy is handed over and
// counts each as it goes, whatever the number of connections; waits show on the progress display,
// end on Cancel, and one longer than an unattended run takes ends the run, temporary.
#include <gtest/gtest.h>

#include <algorithm>

#include "platform/text.h"
#include "support/run_rig.h"

namespace {

constexpr std::int64_t kMinute = 60'000;

// No 60-second window holds more than `limit` hand-overs.
void ExpectWithinMinuteLimit(const std::vector<CHandOverRecord::CHanded>& handed, int limit)
{
    for (const auto& first : handed) {
        const auto inWindow = std::count_if(handed.begin(), handed.end(), [&](const auto& h) {
            return h.at >= first.at && h.at < first.at + kMinute;
        });
        EXPECT_LE(inWindow, limit) << "window from " << first.at;
    }
}

// A copy counts as it is handed over: with one a minute, the second connection must not start a
// copy while the first one's is still under way.
TEST(RunLimits, PerMinuteLimitHoldsForTheRunOverEveryConnection)
{
    struct {
        int perMinute;
        int copies;
        std::int64_t last;   // when the last copy goes: as soon as the limit allows, no later
        std::vector<std::string> waiting;
    } cases[] = {
        {2, 5, At(10, 2),
         {"Limit of 2 copies a minute reached: going on at 10:01", "",
          "Limit of 2 copies a minute reached: going on at 10:02", ""}},
        {1, 3, At(10, 2),
         {"Limit of 1 copies a minute reached: going on at 10:01", "",
          "Limit of 1 copies a minute reached: going on at 10:02", ""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.perMinute);
        CPolicyServer server(2, {});
        CClockRun r(server.Port(), At(10, 0));
        r.run.connections = 2;
        CSendingLimits limits;
        limits.copiesPerMinute = c.perMinute;
        CSendingLedger ledger(limits, r.platform);
        r.run.ledger = &ledger;
        r.Deliver(c.copies);
        EXPECT_EQ(r.result, 1) << r.session.GetErrorText();
        ASSERT_EQ(r.handOvers.handed.size(), static_cast<std::size_t>(c.copies));
        ExpectWithinMinuteLimit(r.handOvers.handed, c.perMinute);
        EXPECT_EQ(r.handOvers.handed.back().at, c.last);
        EXPECT_EQ(server.Count("MAIL"), c.copies);
        EXPECT_EQ(r.progress.waiting, c.waiting);
    }
}

// The ledger of earlier runs counts: a limit reached before the run makes its first copy wait, on
// the system's clock through the run's own loop.
TEST(RunLimits, WaitsOnTheWallClockThroughTheLoop)
{
    CPolicyServer server(1, {});
    CClockRun r(server.Port(), 0, true);
    CSendingLimits limits;
    limits.copiesPerMinute = 1;
    CSendingLedger ledger(limits, r.platform);
    const std::int64_t earlier = r.platform.NowMilliseconds() - kMinute + 300;
    ledger.Record(earlier, 1);
    r.run.ledger = &ledger;
    r.Deliver(1);
    EXPECT_EQ(r.result, 1) << r.session.GetErrorText();
    ASSERT_EQ(r.handOvers.handed.size(), 1u);
    EXPECT_GE(r.handOvers.handed[0].at, earlier + kMinute);
}

TEST(RunLimits, SendingHoursHoldTheRunUntilTheyOpen)
{
    CPolicyServer server(2, {});
    CClockRun r(server.Port(), At(17, 30));
    CSendingLimits limits;
    std::string failure;
    ASSERT_TRUE(ParseSendingHours("09:00-17:00", limits.hours, failure)) << failure;
    CSendingLedger ledger(limits, r.platform);
    r.run.ledger = &ledger;
    r.Deliver(2);
    EXPECT_EQ(r.result, 1) << r.session.GetErrorText();
    ASSERT_EQ(r.handOvers.handed.size(), 2u);
    EXPECT_EQ(r.handOvers.handed[0].at, At(9, 0, 0, 15));
    EXPECT_EQ(r.waits, std::vector<std::int64_t>{At(9, 0, 0, 15) - At(17, 30)});
    EXPECT_EQ(server.Count("MAIL"), 2);
    EXPECT_EQ(r.progress.waiting,
              (std::vector<std::string>{"Outside the sending hours 09:00-17:00: going on at 2026-12-15 09:00", ""}));
}

// After a wait longer than a server keeps an idle connection, the copy goes over a new one, with
// or without retries.
TEST(RunLimits, AfterALongWaitTheCopyGoesOverANewConnection)
{
    for (int retries : {0, 1}) {
        SCOPED_TRACE(retries);
        CPolicyServer server(2, {});
        CClockRun r(server.Port(), At(10, 0));
        CSendingLimits limits;
        limits.copiesPerHour = 1;
        CSendingLedger ledger(limits, r.platform);
        r.run.ledger = &ledger;
        r.run.retries = retries;
        r.Deliver(2);
        EXPECT_EQ(r.result, 1) << r.session.GetErrorText();
        EXPECT_EQ(server.Served(), 2);
        EXPECT_EQ(server.Count("END"), 2);
        ASSERT_EQ(r.handOvers.handed.size(), 2u);
        EXPECT_EQ(r.handOvers.handed[1].at, At(11, 0));
    }
}

// An unattended run takes waits of an hour at most: a daily limit ends it at once, temporary,
// saying when it may go on, with the copy that would wait not handed over.
TEST(RunLimits, AWaitLongerThanAllowedEndsTheRunTemporary)
{
    CPolicyServer server(1, {});
    CClockRun r(server.Port(), At(10, 0));
    CSendingLimits limits;
    limits.copiesPerDay = 2;
    CSendingLedger ledger(limits, r.platform);
    ledger.Record(At(9, 0), 1);   // an earlier run today
    r.run.ledger = &ledger;
    r.run.longestWait = 60 * kMinute;
    r.Deliver(3);
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(r.handOvers.handed.size(), 1u);
    EXPECT_EQ(server.Count("MAIL"), 1);
    EXPECT_TRUE(r.waits.empty());
    const CFailure& failure = r.session.Failure();
    EXPECT_TRUE(failure.temporary);
    EXPECT_EQ(failure.text, "Daily limit of 2 copies reached: going on at 2026-12-15 09:00. The run stops here; "
                            "resume it then.");
    EXPECT_NE(r.log.Text().find(failure.text), std::string::npos);
}

// Cancel while the run waits, pressed as the wait is shown or during it: the run ends cancelled
// at once and the copy that waited is not handed over.
TEST(RunLimits, CancelEndsAWait)
{
    for (bool fromDisplay : {true, false}) {
        SCOPED_TRACE(fromDisplay ? "Cancel as the wait shows" : "Cancel during the wait");
        CPolicyServer server(1, {});
        CClockRun r(server.Port(), At(10, 0));
        CSendingLimits limits;
        limits.copiesPerHour = 1;
        CSendingLedger ledger(limits, r.platform);
        r.run.ledger = &ledger;
        if (fromDisplay)
            r.progress.onWaiting = [&](const std::string& text) {
                if (!text.empty())
                    *r.progress.cancelFlag = 1;
            };
        else
            r.duringWait = [] { return false; };
        r.Deliver(3);
        EXPECT_EQ(r.result, 0);
        EXPECT_EQ(r.session.GetErrorText(), LoadText(kTextTransmissionCanceled));
        EXPECT_EQ(r.handOvers.handed.size(), 1u);
        EXPECT_EQ(server.Count("MAIL"), 1);
        EXPECT_EQ(r.platform.NowMilliseconds(), At(10, 0));
    }
}

}  // namespace
