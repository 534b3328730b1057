// The parts a send run is made of, each through its own interface and the fake clock: the queue
// of retries, the lanes and their connections, the pacing against the ledger, the new copies.
#include <gtest/gtest.h>

#include "delivery/copy_queue.h"
#include "delivery/retry_queue.h"
#include "delivery/run_lanes.h"
#include "delivery/run_pacing.h"
#include "delivery/sending_limits.h"
#include "support/run_rig.h"

namespace {

constexpr std::int64_t kSecond = 1000;

CCopyJob Job(std::vector<std::string> envelope, CCopyOutcome::End end, std::vector<COutcome> recipients = {},
             CFailure failure = {})
{
    CCopyJob job;
    job.number = 4;
    job.copy.first = 30;
    job.endsRecipient.assign(envelope.size(), true);
    job.envelope = std::move(envelope);
    job.outcome.end = end;
    job.outcome.recipients = std::move(recipients);
    job.outcome.failure = std::move(failure);
    return job;
}

// What each ended copy leaves for another attempt, and whether its connection must be renewed.
TEST(RetryQueue, ScheduleTable)
{
    CFailure unknown = CFailure::Lost("lost");
    struct {
        const char* name;
        CCopyJob job;
        int attempt;
        CRetryQueue::Verdict verdict;
        bool stale;
        std::vector<std::vector<std::string>> queued;   // envelopes, in the order they are due
    } cases[] = {
        {"delivered to all", Job({"a", "b"}, CCopyOutcome::End::Delivered, {COutcome::Code(250), COutcome::Code(250)}),
         0, CRetryQueue::Verdict::Ended, false, {}},
        {"refused for now alone", Job({"a", "b"}, CCopyOutcome::End::Delivered, {COutcome::Code(250), COutcome::Code(451)}),
         0, CRetryQueue::Verdict::Recipients, false, {{"b"}}},
        {"421 closes", Job({"a"}, CCopyOutcome::End::Failed, {}, CFailure::Refused("421 bye", "bye")), 0,
         CRetryQueue::Verdict::Again, true, {{"a"}}},
        {"450 keeps the connection", Job({"a"}, CCopyOutcome::End::Failed, {}, CFailure::Refused("450 later", "later")),
         0, CRetryQueue::Verdict::Again, false, {{"a"}}},
        {"refused for good", Job({"a"}, CCopyOutcome::End::Failed, {}, CFailure::Refused("554 no", "no")), 0,
         CRetryQueue::Verdict::Ended, false, {}},
        {"attempts used up", Job({"a"}, CCopyOutcome::End::Failed, {}, CFailure::Refused("450 later", "later")), 2,
         CRetryQueue::Verdict::Ended, false, {}},
    };
    for (auto& c : cases) {
        CClockPlatform platform;
        platform.clock = 0;
        CRetryQueue queue(platform, 2, false);
        c.job.attempt = c.attempt;
        bool stale = false;
        EXPECT_EQ(queue.Schedule(c.job, false, stale), c.verdict) << c.name;
        EXPECT_EQ(stale, c.stale) << c.name;
        std::vector<std::vector<std::string>> queued;
        platform.clock = 24 * 3600 * kSecond;
        while (!queue.Empty())
            queued.push_back(queue.TakeFirst(0)->envelope);
        EXPECT_EQ(queued, c.queued) << c.name;
    }
}

TEST(RetryQueue, UnknownFateIsHeldBackNotSentAgain)
{
    CClockPlatform platform;
    platform.clock = 0;
    CRetryQueue queue(platform, 3, false);
    CCopyJob job = Job({"a"}, CCopyOutcome::End::Failed, {}, CFailure::Lost("gone"));
    job.outcome.data = COutcome::Unknown(CFailure::Lost("gone"));
    bool stale = false;
    EXPECT_EQ(queue.Schedule(job, false, stale), CRetryQueue::Verdict::HeldBack);
    EXPECT_TRUE(stale);
    EXPECT_TRUE(queue.Empty());
    EXPECT_EQ(queue.UnknownFailure().text, "gone");

    CRetryQueue resending(platform, 3, true);   // --resend-unknown
    EXPECT_EQ(resending.Schedule(job, false, stale), CRetryQueue::Verdict::Again);
}

// 30 s, then four times as long each time, at most 30 min; due first goes first, and a retry whose
// new connection failed loses an attempt.
TEST(RetryQueue, PausesGrowAndTheFirstDueGoesFirst)
{
    EXPECT_EQ(RetryPause(0), 30 * kSecond);
    EXPECT_EQ(RetryPause(1), 120 * kSecond);
    EXPECT_EQ(RetryPause(2), 480 * kSecond);
    EXPECT_EQ(RetryPause(3), 1800 * kSecond);
    EXPECT_EQ(RetryPause(9), 1800 * kSecond);

    CClockPlatform platform;
    platform.clock = 0;
    CRetryQueue queue(platform, 2, false);
    CCopyJob late = Job({"late"}, CCopyOutcome::End::Failed);
    late.attempt = 1;
    EXPECT_EQ(queue.Requeue(late, {"late"}, {true}), 120 * kSecond);
    EXPECT_EQ(queue.Requeue(Job({"soon"}, CCopyOutcome::End::Failed), {"soon"}, {true}), 30 * kSecond);
    EXPECT_FALSE(queue.Due());
    EXPECT_EQ(queue.ChargeDue(), CRetryQueue::Charge::NoneDue);
    platform.clock = 30 * kSecond;
    EXPECT_EQ(queue.ChargeDue(), CRetryQueue::Charge::Requeued);   // "soon", now on its second attempt
    platform.clock = 150 * kSecond;
    EXPECT_EQ(queue.TakeFirst(0)->envelope, std::vector<std::string>{"late"});
    EXPECT_EQ(queue.ChargeDue(), CRetryQueue::Charge::NoAttemptsLeft);
    EXPECT_TRUE(queue.Empty());
}

// A lane whose connection the test opens and closes.
class CFakeLane : public CLane {
public:
    void StartCopy(CDeliveryRun&, CCopyJob&) override {}
    Connection ConnectionState() const override { return state; }
    void Reopen() override
    {
        ++reopened;
        state = opensAs;
    }
    CFailure OpenFailure() const override { return CFailure::Lost("refused again"); }

    Connection state = Connection::Open;
    Connection opensAs = Connection::Opening;
    int reopened = 0;
};

TEST(RunLanes, WithoutReconnectingAFreeLaneIsTakenAsItIs)
{
    CFakeLane a, b;
    a.state = CLane::Connection::Closed;
    CRunLanes lanes({&a, &b}, false);
    EXPECT_EQ(lanes.Free(), 0u);
    lanes.Slot(0) = std::make_unique<CCopyJob>();
    EXPECT_EQ(lanes.Free(), 1u);
    EXPECT_EQ(a.reopened, 0);
}

TEST(RunLanes, ClosedAndStaleConnectionsAreOpenedAgain)
{
    CFakeLane a, b;
    a.state = CLane::Connection::Closed;
    CRunLanes lanes({&a, &b}, true);
    EXPECT_EQ(lanes.Free(), 1u);          // the open one first
    lanes.Slot(1) = std::make_unique<CCopyJob>();
    EXPECT_EQ(lanes.Free(), CRunLanes::kNoLane);
    EXPECT_EQ(a.reopened, 1);
    EXPECT_TRUE(lanes.Opening());
    a.state = CLane::Connection::Open;     // the new connection is ready
    EXPECT_EQ(lanes.Free(), 0u);
    EXPECT_FALSE(lanes.Opening());

    lanes.MarkIdleStale();                 // a long wait: the idle lane's connection may be gone
    EXPECT_EQ(lanes.Free(), CRunLanes::kNoLane);
    EXPECT_EQ(a.reopened, 2);
}

// A reopened connection that fails: kept for a retry that lost an attempt, given up otherwise, and
// the run has nothing left once every lane is given up.
TEST(RunLanes, FailedReopeningGivesTheLaneUp)
{
    CFakeLane a, b;
    a.state = b.state = CLane::Connection::Closed;
    a.opensAs = b.opensAs = CLane::Connection::Closed;   // fails at once
    std::vector<CRunLanes::AfterFailure> answers{CRunLanes::AfterFailure::Keep, CRunLanes::AfterFailure::GiveUp,
                                                 CRunLanes::AfterFailure::GiveUp, CRunLanes::AfterFailure::GiveUp};
    std::size_t asked = 0;
    CRunLanes lanes({&a, &b}, true);
    lanes.OnReopenFailed([&](const CFailure&) { return answers.at(asked++); });
    EXPECT_EQ(lanes.Free(), CRunLanes::kNoLane);
    EXPECT_TRUE(lanes.Exhausted());
    EXPECT_EQ(asked, 3u);
    EXPECT_EQ(lanes.OpenFailure().text, "refused again");
}

TEST(RunPacing, PauseDueTable)
{
    struct {
        int every, millis, made;
        bool due;
    } cases[] = {{0, 100, 4, false}, {2, 0, 4, false}, {2, 100, 0, false}, {2, 100, 3, false}, {2, 100, 4, true}};
    for (const auto& c : cases) {
        CRunSettings settings;
        settings.pauseEvery = c.every;
        settings.pauseMillis = c.millis;
        CClockPlatform platform;
        int cancel = 0;
        CRunPacing pacing(settings, platform, cancel, [] { return false; });
        EXPECT_EQ(pacing.PauseDue(c.made), c.due) << c.every << "/" << c.millis << "/" << c.made;
    }
    CRunSettings settings;
    settings.pauseEvery = 2;
    settings.pauseMillis = 5;
    int paused = 0;
    settings.pause = [&](int) { ++paused; };
    CClockPlatform platform;
    int cancel = 0;
    CRunPacing pacing(settings, platform, cancel, [] { return false; });
    EXPECT_TRUE(pacing.Pause(2));
    EXPECT_FALSE(pacing.PauseDue(2));   // once for each count
    EXPECT_EQ(paused, 1);
}

// The ledger's wait by the fake clock: at once, one past an idle connection's life
// (the copy is held for a new one), one past what the run takes, and Cancel.
TEST(RunPacing, AwaitSlotTable)
{
    struct {
        const char* name;
        std::int64_t longestWait;
        int usedThisHour;       // hand-overs just before, with one copy an hour
        bool cancel;
        CRunPacing::Slot slot;
    } cases[] = {
        {"free", -1, 0, false, CRunPacing::Slot::Go},
        {"held for a new connection", -1, 1, false, CRunPacing::Slot::Held},
        {"beyond the longest wait", 10 * kSecond, 1, false, CRunPacing::Slot::TooLong},
        {"cancelled", -1, 1, true, CRunPacing::Slot::Stop},
    };
    for (const auto& c : cases) {
        CClockPlatform platform;
        platform.clock = At(10, 0);
        CSendingLimits limits;
        limits.copiesPerHour = 1;
        CSendingLedger ledger(limits, platform);
        for (int i = 0; i < c.usedThisHour; ++i)
            ledger.Record(platform.clock - kSecond, 1);
        CRunSettings settings;
        settings.ledger = &ledger;
        settings.longestWait = c.longestWait;
        std::vector<std::int64_t> waits;
        settings.waitUntil = [&](std::int64_t until) {
            waits.push_back(until - platform.clock);
            platform.clock = until;
            return !c.cancel;
        };
        int cancel = 0;
        CRunPacing pacing(settings, platform, cancel, [] { return false; });
        std::vector<std::string> shown;
        pacing.SetDisplay([&](const std::string& text) { shown.push_back(text); }, {});
        CFailure tooLong;
        EXPECT_EQ(pacing.AwaitSlot(1, tooLong), c.slot) << c.name;
        EXPECT_EQ(tooLong.Empty(), c.slot != CRunPacing::Slot::TooLong) << c.name;
        EXPECT_EQ(waits.empty(), c.usedThisHour == 0 || c.slot == CRunPacing::Slot::TooLong) << c.name;
    }
}

CMailMessage Addressed(int recipients)
{
    CMailMessage message;
    for (int i = 0; i < recipients; ++i)
        message.recipientAddresses.push_back("r" + std::to_string(i) + "@x.test");
    message.recipientNames.resize(message.recipientAddresses.size());
    return message;
}

// Copies of two: one left out (taken before), an address an earlier run settled, and a limit.
TEST(CopyQueue, SkipsSettledAndStopsAtTheLimit)
{
    CMailMessage message = Addressed(7);
    CRunSettings settings;
    settings.copySize = 2;
    settings.skip = [](int number) { return number == 1; };
    settings.taken = [](int number, const std::string& address) { return number == 2 && address == "r2@x.test"; };
    settings.limit = 3;
    CCopyQueue queue(message, settings);
    queue.Open(true);
    EXPECT_EQ(queue.CopyCount(), 4);
    std::vector<std::size_t> passed;
    std::vector<std::string> envelopes;
    int settled = 0;
    while (queue.NextDue([&](std::size_t n) { passed.push_back(n); })) {
        CCopyJob job;
        CFailure failure;
        ASSERT_TRUE(queue.Take(job, failure, [&] { ++settled; }));
        std::string line = std::to_string(job.number) + ":";
        for (const std::string& address : job.envelope)
            line += " " + address;
        envelopes.push_back(line);
    }
    EXPECT_EQ(passed, std::vector<std::size_t>{2});
    EXPECT_EQ(envelopes, (std::vector<std::string>{"2: r3@x.test", "3: r4@x.test r5@x.test"}));
    EXPECT_EQ(settled, 1);
    EXPECT_EQ(queue.Made(), 2);
}

}  // namespace
