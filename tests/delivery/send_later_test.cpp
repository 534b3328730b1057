// A run put off till later: the time it is given as, and the wait for it by the wall clock.
#include <gtest/gtest.h>

#include "delivery/send_later.h"
#include "support/run_rig.h"

namespace {

// The clock stands at 2026-12-14 10:00:00, local time being UTC.
struct SendLaterClock : ::testing::Test {
    SendLaterClock() { platform.clock = At(10, 0); }
    CClockPlatform platform;
};

TEST_F(SendLaterClock, StartTimesAreReadOrRefusedWithTheTimeAsGiven)
{
    const std::string unreadable = "\" cannot be read: write it as YYYY-MM-DD HH:MM, local time, for example "
                                   "2027-05-02 08:00. Nothing was sent.";
    struct {
        const char* given;
        std::int64_t at;        // 0: refused
        std::string failure;
    } cases[] = {
        {"2026-12-14 10:01", At(10, 1), ""},
        {"2026-12-15 08:00", At(8, 0, 0, 15), ""},
        {"2027-12-15 10:00", At(10, 0) + kLongestPutOff, ""},   // 366 days ahead, to the minute
        {"2027-12-15 10:01", 0, "The start time \"2027-12-15 10:01\" is more than 366 days ahead. Nothing was sent."},
        {"2026-12-14 10:00", 0, "The start time \"2026-12-14 10:00\" has passed (it is 2026-12-14 10:00 now). Nothing was sent."},
        {"2025-01-01 00:00", 0, "The start time \"2025-01-01 00:00\" has passed (it is 2026-12-14 10:00 now). Nothing was sent."},
        {"tomorrow", 0, "The start time \"tomorrow" + unreadable},
        {"2026-12-14 9:30", 0, "The start time \"2026-12-14 9:30" + unreadable},
        {"2026-12-14T10:30", 0, "The start time \"2026-12-14T10:30" + unreadable},
        {"2026-12-14 10:30 ", 0, "The start time \"2026-12-14 10:30 " + unreadable},
        {"2027-02-29 08:00", 0, "The start time \"2027-02-29 08:00" + unreadable},   // no leap year
        {"2026-13-01 08:00", 0, "The start time \"2026-13-01 08:00" + unreadable},
        {"2026-12-14 24:00", 0, "The start time \"2026-12-14 24:00" + unreadable},
        {"2026-12-14 10:60", 0, "The start time \"2026-12-14 10:60" + unreadable},
        {"", 0, "The start time \"" + unreadable},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.given);
        std::int64_t at = -1;
        std::string failure;
        EXPECT_EQ(ParseStartTime(c.given, platform, at, failure), c.at != 0);
        EXPECT_EQ(failure, c.failure);
        if (c.at != 0) {
            EXPECT_EQ(at, c.at);
        }
    }
}

// The wait's progress: its texts, and Cancel pressed while the given text is shown (the
// window's display runs its events there too).
struct CWaitRecord : CRecordingProgress {
    void SetWaiting(const std::string& text) override
    {
        texts.push_back(text);
        if (texts.size() == cancelOnText) {
            *cancelFlag = 1;
            *ownerSlot = nullptr;
        }
    }
    std::vector<std::string> texts;
    std::size_t cancelOnText = 0;
};

// Three hours' wait in slices of the clock: the display counts down and the run starts once the
// clock reads the time, not a slice later.
TEST_F(SendLaterClock, TheWaitCountsDownToTheStart)
{
    CWaitRecord progress;
    int naps = 0;
    const bool started = WaitForStart(At(13, 0), platform, progress.Factory(), [&](std::int64_t millis) {
        EXPECT_LE(millis, 100);   // a window's events keep running
        ++naps;
        platform.clock += 20 * 60 * 1000;
    });
    EXPECT_TRUE(started);
    EXPECT_EQ(naps, 9);
    EXPECT_EQ(progress.textId, kTextStartCaption);
    EXPECT_EQ(progress.total, 3u * 60 * 60 * 1000);
    EXPECT_EQ(progress.closed, 1);
    ASSERT_EQ(progress.texts.size(), 9u);
    EXPECT_EQ(progress.texts.front(), "Sending later: starting at 2026-12-14 13:00, in 3:00:00");
    EXPECT_EQ(progress.texts.back(), "Sending later: starting at 2026-12-14 13:00, in 0:20:00");
    EXPECT_EQ(StartWaitText(At(13, 0), At(13, 0) - 2 * 86400000LL - 1, platform),
              "Sending later: starting at 2026-12-14 13:00, in 2 days 0:00:01");
}

// The machine sleeps through the start: on waking the clock has moved on by hours, and the run
// starts at once instead of sitting out what was left of a span counted before it slept.
TEST_F(SendLaterClock, AMachineThatSleptPastTheStartGoesOnAtOnce)
{
    for (const bool window : {true, false}) {
        SCOPED_TRACE(window ? "with a window" : "without one");
        platform.clock = At(10, 0);
        CWaitRecord progress;
        int naps = 0;
        const bool started = WaitForStart(At(18, 0), platform, window ? progress.Factory() : CProgressFactory(),
                                          [&](std::int64_t millis) {
                                              // Asleep from the second slice on, until the next morning.
                                              platform.clock += ++naps == 2 ? 20 * 60 * 60 * 1000 : millis;
                                          });
        EXPECT_TRUE(started);
        EXPECT_EQ(naps, 2);
    }
}

// Cancel in the progress window ends the wait at once, whichever of the display's calls ran the
// click: after it the display is gone and never touched again.
TEST_F(SendLaterClock, CancelEndsTheWait)
{
    for (const bool onText : {false, true}) {
        SCOPED_TRACE(onText ? "while the text changed" : "while the bar moved");
        platform.clock = At(10, 0);
        CWaitRecord progress;
        (onText ? progress.cancelOnText : progress.cancelAfter) = 3;
        int naps = 0;
        EXPECT_FALSE(WaitForStart(At(11, 0), platform, progress.Factory(), [&](std::int64_t millis) {
            ++naps;
            platform.clock += onText ? 1000 : millis;   // a new text every slice
        }));
        EXPECT_EQ(naps, 2);
        EXPECT_EQ(progress.closed, 0);
        EXPECT_EQ(progress.values.size(), onText ? 2u : 3u);
    }
}

}  // namespace
