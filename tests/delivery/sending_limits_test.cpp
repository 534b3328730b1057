// Sending limits over rolling windows and sending hours, on a clock the test sets: a day of
// limits runs in milliseconds.
#include <gtest/gtest.h>

#include <ctime>
#include <deque>

#include "delivery/sending_limits.h"

namespace {

using Millis = CSendingLedger::Millis;
constexpr Millis kSecond = 1000;
constexpr Millis kMinute = 60 * kSecond;
constexpr Millis kHour = 60 * kMinute;
constexpr Millis kDay = 24 * kHour;

// Local time is UTC+1 whatever the machine's zone; the clock stands where the test puts it.
class CZonedPlatform : public CPlatform {
public:
    std::time_t Now() const override { return static_cast<std::time_t>(now / 1000); }
    std::string LocalHostName() const override { return "client.test"; }
    std::string TempFolder() const override { return "/tmp"; }
    std::vector<std::string> MimeTypeFiles() const override { return {}; }
    std::string LocalDateText(std::time_t) const override { return {}; }
    std::string LocalTimeText(std::time_t) const override { return {}; }
    std::tm LocalTime(std::time_t when) const override
    {
        when += 3600;
        std::tm local{};
        gmtime_r(&when, &local);
        return local;
    }
    std::time_t FromLocalTime(std::tm local) const override { return timegm(&local) - 3600; }

    Millis now = 0;
};

// 2026-12-14 (a Monday) at hh:mm local time.
Millis Local(int hour, int minute, int day = 14)
{
    std::tm local{};
    local.tm_year = 126;
    local.tm_mon = 11;
    local.tm_mday = day;
    local.tm_hour = hour;
    local.tm_min = minute;
    return (static_cast<Millis>(timegm(&local)) - 3600) * 1000;
}

TEST(SendingHours, ReadsWindowsAndRefusesTheRest)
{
    struct {
        const char* text;
        bool read;
        int from;
        int to;
        const char* failure;
    } cases[] = {
        {"09:00-17:00", true, 540, 1020, ""},
        {" 9:00 - 17:30 ", true, 540, 1050, ""},
        {"22:00-06:00", true, 1320, 360, ""},   // past midnight
        {"08:00-24:00", true, 480, 0, ""},
        {"", true, -1, -1, ""},
        {"00:00-24:00", true, -1, -1, ""},       // the whole day
        {"nine to five", false, 0, 0, "Sending hours \"nine to five\" cannot be read: write them as HH:MM-HH:MM, for example 09:00-17:00"},
        {"08:00-25:00", false, 0, 0, "Sending hours \"08:00-25:00\" cannot be read: write them as HH:MM-HH:MM, for example 09:00-17:00"},
        {"09:60-10:00", false, 0, 0, "Sending hours \"09:60-10:00\" cannot be read: write them as HH:MM-HH:MM, for example 09:00-17:00"},
        {"24:00-01:00", false, 0, 0, "Sending hours \"24:00-01:00\" cannot be read: write them as HH:MM-HH:MM, for example 09:00-17:00"},
        {"09:00-", false, 0, 0, "Sending hours \"09:00-\" cannot be read: write them as HH:MM-HH:MM, for example 09:00-17:00"},
        {"09:00-09:00", false, 0, 0, "Sending hours \"09:00-09:00\" never open: the start and the end are the same time"},
    };
    for (const auto& c : cases) {
        CSendingHours hours;
        std::string failure;
        ASSERT_EQ(ParseSendingHours(c.text, hours, failure), c.read) << c.text;
        EXPECT_EQ(failure, c.failure) << c.text;
        if (c.read) {
            EXPECT_EQ(hours.from, c.from) << c.text;
            EXPECT_EQ(hours.to, c.to) << c.text;
        }
    }
}

TEST(SendingLimits, RefuseNegativeLimitsAndACopyThatCanNeverGo)
{
    std::string failure;
    CSendingLimits limits;
    EXPECT_TRUE(limits.Check(1000, failure));
    limits.copiesPerHour = -3;
    EXPECT_FALSE(limits.Check(1, failure));
    EXPECT_EQ(failure, "A sending limit cannot be negative: Copies per hour = -3");
    limits.copiesPerHour = 0;
    limits.recipientsPerDay = 50;
    EXPECT_TRUE(limits.Check(50, failure));
    EXPECT_FALSE(limits.Check(51, failure));
    EXPECT_EQ(failure, "A copy to 51 recipients can never go: the limit is 50 recipients a day");
}

// A sender as greedy as the ledger lets it be, on four connections that each take 0.3 s a copy:
// no 60-second window ever holds more than the limit, and no copy waits longer than the limit
// requires.
TEST(SendingLedger, PacesAGreedyRunInsideEveryWindow)
{
    CZonedPlatform platform;
    CSendingLimits limits;
    limits.copiesPerMinute = 120;
    CSendingLedger ledger(limits, platform);
    const Millis start = Local(10, 0);
    std::deque<Millis> handed;
    Millis lanes[4] = {start, start, start, start};
    for (int copy = 0; copy < 600; ++copy) {
        Millis& lane = *std::min_element(std::begin(lanes), std::end(lanes));
        const auto slot = ledger.Next(lane, 1);
        ledger.Record(slot.at, 1);
        handed.push_back(slot.at);
        lane = slot.at + 300;
    }
    for (std::size_t i = 120; i < handed.size(); ++i)
        ASSERT_GE(handed[i] - handed[i - 120], kMinute) << "copy " << i;
    // The last copy waits for nothing but the limit: four windows after the 120th.
    EXPECT_EQ(handed.back(), handed[119] + 4 * kMinute);
}

TEST(SendingLedger, SaysWhichLimitHoldsAndUntilWhen)
{
    CZonedPlatform platform;
    platform.now = Local(13, 30);
    CSendingLimits limits;
    limits.copiesPerHour = 300;
    limits.recipientsPerDay = 1000;
    CSendingLedger ledger(limits, platform);
    for (int i = 0; i < 300; ++i)
        ledger.Record(Local(13, 5) + i * 100, 2);
    auto slot = ledger.Next(platform.now, 2);
    EXPECT_EQ(slot.reason, CSendingLedger::Reason::Hour);
    EXPECT_EQ(slot.at, Local(14, 5));   // the first of them has left the hour
    EXPECT_EQ(ledger.WaitText(slot), "Hourly limit of 300 reached: going on at 14:05");

    // Batches count their recipients: 600 of 1000 are taken, a copy to 400 still fits today, one
    // to 401 waits until the oldest hand-over leaves the day.
    platform.now = Local(15, 0);
    EXPECT_EQ(ledger.Next(platform.now, 400).at, platform.now);
    slot = ledger.Next(platform.now, 401);
    EXPECT_EQ(slot.reason, CSendingLedger::Reason::Recipients);
    EXPECT_EQ(slot.at, Local(13, 5, 15));
    EXPECT_EQ(ledger.WaitText(slot), "Daily limit of 1000 recipients reached: going on at 2026-12-15 13:05");
}

TEST(SendingLedger, WaitsForTheSendingHoursAndCountsEarlierRunsInAnyOrder)
{
    CZonedPlatform platform;
    CSendingLimits limits;
    std::string failure;
    ASSERT_TRUE(ParseSendingHours("09:00-17:00", limits.hours, failure));
    limits.copiesPerDay = 3;
    CSendingLedger ledger(limits, platform);

    platform.now = Local(8, 15);
    auto slot = ledger.Next(platform.now, 1);
    EXPECT_EQ(slot.at, Local(9, 0));
    EXPECT_EQ(ledger.WaitText(slot), "Outside the sending hours 09:00-17:00: going on at 09:00");
    platform.now = Local(17, 0);
    EXPECT_EQ(ledger.Next(platform.now, 1).at, Local(9, 0, 15));

    // Yesterday's runs, read from their journals out of order.
    ledger.Record(Local(16, 30, 13), 1);
    ledger.Record(Local(9, 10, 13), 1);
    ledger.Record(Local(12, 0, 13), 1);
    platform.now = Local(10, 0);
    EXPECT_EQ(ledger.Next(platform.now, 1).at, Local(10, 0));   // 09:10 yesterday has left the day
    ledger.Record(platform.now, 1);
    slot = ledger.Next(platform.now, 1);
    EXPECT_EQ(slot.reason, CSendingLedger::Reason::Day);
    EXPECT_EQ(slot.at, Local(12, 0));

    // Held by the day's limit until 17:10, after the hours close: tomorrow at 09:00.
    ledger.Record(Local(12, 0), 1);
    ledger.Record(Local(17, 10, 13), 1);
    platform.now = Local(12, 0);
    slot = ledger.Next(platform.now, 1);
    EXPECT_EQ(slot.reason, CSendingLedger::Reason::Day);
    EXPECT_EQ(slot.at, Local(9, 0, 15));
}

}  // namespace
