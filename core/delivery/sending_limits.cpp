/*
 * Parses sending hours and keeps a ledger of hand-overs that answers when the next copy may go.
 * Record keeps hand-overs sorted oldest first; CopiesFit and RecipientsFit depend on that order.
 * Next first drops hand-overs older than a day. It then pushes a candidate moment forward through
 * the per-minute, per-hour and per-day copy windows, the daily recipient total and the sending
 * hours, until none of them moves it. The first limit that moved the moment names the wait, and
 * WaitText turns that slot into the message shown.
 */
#include "delivery/sending_limits.h"

#include <algorithm>
#include <cstdio>

#include "platform/text.h"

namespace {

constexpr CSendingLedger::Millis kMinute = 60'000;
constexpr CSendingLedger::Millis kHour = 60 * kMinute;
constexpr CSendingLedger::Millis kDay = 24 * kHour;
constexpr int kMinutesADay = 24 * 60;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// "H:MM" or "HH:MM" at the front of `text`, taken off it; -1 when there is none. 24:00 is the
// end of the day.
int TakeClockTime(std::string_view& text)
{
    std::size_t digits = 0;
    while (digits < text.size() && digits < 3 && IsDigit(text[digits]))
        ++digits;
    // Needs one or two hour digits, a colon and exactly two minute digits. "9:05" and "09:05"
    // pass; "905" and "9:5" do not.
    if (digits < 1 || digits > 2 || text.size() < digits + 3 || text[digits] != ':' ||
        !IsDigit(text[digits + 1]) || !IsDigit(text[digits + 2]))
        return -1;
    const int hour = std::stoi(std::string(text.substr(0, digits)));
    const int minute = (text[digits + 1] - '0') * 10 + (text[digits + 2] - '0');
    // The digits are consumed before the range test; a -1 result fails the whole text anyway.
    text.remove_prefix(digits + 3);
    // 24:00 is kept as 1440, the end of the day; 24:01 is refused.
    if (minute > 59 || hour > 24 || (hour == 24 && minute != 0))
        return -1;
    return hour * 60 + minute;
}

void SkipBlanks(std::string_view& text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
}

std::string ClockText(int minutes)
{
    char text[32];
    // Stored hours are always below 1440, so this never prints 24.
    std::snprintf(text, sizeof text, "%02d:%02d", minutes / 60, minutes % 60);
    return text;
}

}  // namespace

bool CSendingHours::Contains(int minuteOfDay) const
{
    if (Any())
        return true;
    // Half-open: from is inside and to is not. Example: 22:00-06:00 (1320 and 360) takes 23:30 and
    // 05:59 but not 06:00.
    if (from < to)
        return minuteOfDay >= from && minuteOfDay < to;
    return minuteOfDay >= from || minuteOfDay < to;   // past midnight
}

std::string CSendingHours::Text() const
{
    return Any() ? std::string() : ClockText(from) + "-" + ClockText(to);
}

bool ParseSendingHours(std::string_view text, CSendingHours& hours, std::string& failure)
{
    // Keeps the text as typed for the failure message, before blanks are trimmed.
    const std::string written(text);
    SkipBlanks(text);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    // Reset to any time first, so empty input, the whole day and every failure all leave the hours
    // open.
    hours = {};
    if (text.empty())
        return true;
    const int from = TakeClockTime(text);
    SkipBlanks(text);
    const bool dash = !text.empty() && text.front() == '-';
    if (dash)
        text.remove_prefix(1);
    SkipBlanks(text);
    // Without a dash, to stays -1 and the text is unreadable.
    const int to = dash ? TakeClockTime(text) : -1;
    // Only the end may be 24:00.
    if (from < 0 || to < 0 || !text.empty() || from == kMinutesADay) {
        failure = FillText(kTextHoursUnreadable, written);
        return false;
    }
    // Ends that are equal once 24:00 wraps to 0 would never open. 00:00-24:00 alone means the
    // whole day. 08:00-08:00 fails, and 22:00-24:00 is stored as 1320 to 0.
    if (from == to % kMinutesADay) {
        if (from == 0 && to == kMinutesADay)
            return true;   // the whole day
        failure = FillText(kTextHoursNeverOpen, written);
        return false;
    }
    hours.from = from;
    hours.to = to % kMinutesADay;
    return true;
}

bool CSendingLimits::Any() const
{
    // Hours count as a limit only when a window is set.
    return copiesPerMinute > 0 || copiesPerHour > 0 || copiesPerDay > 0 || recipientsPerDay > 0 || !hours.Any();
}

bool CSendingLimits::Check(int largestCopy, std::string& failure) const
{
    const std::pair<const char*, int> named[] = {{"Copies per minute", copiesPerMinute},
                                                 {"Copies per hour", copiesPerHour},
                                                 {"Copies per day", copiesPerDay},
                                                 {"Recipients per day", recipientsPerDay}};
    for (const auto& [name, value] : named)
        if (value < 0) {
            failure = FillText(kTextLimitNegative, std::string(name) + " = " + std::to_string(value));
            return false;
        }
    // A copy to more recipients than the daily total could never go on any day.
    if (recipientsPerDay > 0 && largestCopy > recipientsPerDay) {
        failure = FillText(kTextCopyOverDailyRecipients, std::to_string(largestCopy), std::to_string(recipientsPerDay));
        return false;
    }
    return true;
}

CSendingLedger::CSendingLedger(CSendingLimits limits, const CPlatform& platform)
    : limits(std::move(limits)), platform(platform)
{
}

void CSendingLedger::Record(Millis at, int recipients)
{
    // Journals of earlier runs may come in any order; a run's own hand-overs come in time order.
    const auto place = std::upper_bound(handOvers.begin(), handOvers.end(), at,
                                        [](Millis value, const CHandOver& h) { return value < h.at; });
    handOvers.insert(place, {at, recipients});
}

void CSendingLedger::Forget(Millis now)
{
    // Everything before the first hand-over newer than a day is older and goes. One exactly a day
    // old is dropped, matching the half-open windows.
    const auto kept = std::find_if(handOvers.begin(), handOvers.end(),
                                   [&](const CHandOver& h) { return h.at > now - kDay; });
    handOvers.erase(handOvers.begin(), kept);
}

CSendingLedger::Millis CSendingLedger::CopiesFit(Millis from, Millis span, int limit) const
{
    if (limit <= 0)
        return from;
    // A hand-over at `a` counts against moments in [a, a + span).
    const auto first = std::find_if(handOvers.begin(), handOvers.end(),
                                    [&](const CHandOver& h) { return h.at > from - span; });
    // Hand-overs in the span before from, counting from the first one inside it.
    const auto inWindow = handOvers.end() - first;
    if (inWindow < limit)
        return from;
    // The oldest inWindow - limit + 1 hand-overs must leave the window; the last of them leaves at
    // its time plus span. Example: limit 3, hand-overs at 10, 20, 30 and 40 s, and from at 45 s.
    // The one at 20 s must expire, so the copy goes at 80 s.
    return std::max(from, (first + (inWindow - limit))->at + span);
}

CSendingLedger::Millis CSendingLedger::RecipientsFit(Millis from, int recipients) const
{
    if (limits.recipientsPerDay <= 0)
        return from;
    auto it = std::find_if(handOvers.begin(), handOvers.end(), [&](const CHandOver& h) { return h.at > from - kDay; });
    // long long keeps a day's recipient total from overflowing int.
    long long sum = 0;
    for (auto counted = it; counted != handOvers.end(); ++counted)
        sum += counted->recipients;
    Millis at = from;
    // Drops the oldest hand-overs until the new recipients fit, and waits until the last one
    // dropped is a day old. Example: a total of 100, hand-overs of 60 then 30, and a copy of 20:
    // 110 is too many, dropping the 60 leaves 50, so the copy goes a day after the 60.
    for (; sum + recipients > limits.recipientsPerDay && it != handOvers.end(); ++it) {
        sum -= it->recipients;
        at = std::max(at, it->at + kDay);
    }
    return at;
}

CSendingLedger::Millis CSendingLedger::InsideHours(Millis from) const
{
    const CSendingHours& hours = limits.hours;
    if (hours.Any())
        return from;
    // Works in whole local seconds; only the minute of the day decides whether from is inside the
    // hours.
    const auto seconds = static_cast<std::time_t>(from / 1000);
    std::tm local = platform.LocalTime(seconds);
    if (hours.Contains(local.tm_hour * 60 + local.tm_min))
        return from;
    // Today's opening. If it is not later than from, the window opened earlier today, so
    // tomorrow's opening is the answer. Example: with 09:00-17:00, 18:30 waits until 09:00 the
    // next day, and 07:00 waits until 09:00 the same day.
    local.tm_hour = hours.from / 60;
    local.tm_min = hours.from % 60;
    local.tm_sec = 0;
    std::time_t opening = platform.FromLocalTime(local);
    if (opening <= seconds) {
        ++local.tm_mday;   // mktime carries it into the next month
        opening = platform.FromLocalTime(local);
    }
    // opening lies past from's second, so the result is always later than from.
    return static_cast<Millis>(opening) * 1000;
}

CSendingLedger::CSlot CSendingLedger::Next(Millis now, int recipients)
{
    Forget(now);
    CSlot slot{now, Reason::None};
    // Waiting for one limit can run into another (or out of the sending hours): go on until no
    // limit moves the moment any more. Each round moves it forward to a hand-over's expiry or an
    // opening, so a few rounds settle it.
    for (int round = 0; round < 64; ++round) {
        const std::pair<Millis, Reason> candidates[] = {
            {CopiesFit(slot.at, kMinute, limits.copiesPerMinute), Reason::Minute},
            {CopiesFit(slot.at, kHour, limits.copiesPerHour), Reason::Hour},
            {CopiesFit(slot.at, kDay, limits.copiesPerDay), Reason::Day},
            {RecipientsFit(slot.at, recipients), Reason::Recipients},
        };
        Millis at = slot.at;
        Reason reason = Reason::None;
        for (const auto& [when, why] : candidates)
            if (when > at) {
                at = when;
                reason = why;
            }
        // The hours are applied after the limits, so a limit expiring outside them moves on to the
        // next opening. The next round checks the limits again at that moment.
        if (const Millis open = InsideHours(at); open > at) {
            at = open;
            if (reason == Reason::None)   // a limit that runs past the closing names the wait
                reason = Reason::Hours;
        }
        // Nothing moved the moment this round: every limit and the hours agree on slot.at.
        if (at == slot.at)
            break;
        // Only the first move's reason is kept: the limit that first held the copy back names the
        // wait.
        if (slot.reason == Reason::None)
            slot.reason = reason;
        slot.at = at;
    }
    return slot;
}

std::string CSendingLedger::WaitText(const CSlot& slot) const
{
    // Rounded up to a whole second, so a wait ending at 14:04:59.500 shows as 14:05 rather than a
    // minute early.
    const std::time_t when = static_cast<std::time_t>((slot.at + 999) / 1000);
    const std::tm local = platform.LocalTime(when);
    const std::tm today = platform.LocalTime(platform.Now());
    char at[64];
    // Only the clock time when the slot falls today in local time; otherwise the full date as
    // well.
    if (local.tm_year == today.tm_year && local.tm_yday == today.tm_yday)
        std::snprintf(at, sizeof at, "%02d:%02d", local.tm_hour, local.tm_min);
    else
        std::snprintf(at, sizeof at, "%04d-%02d-%02d %02d:%02d", local.tm_year + 1900, local.tm_mon + 1,
                      local.tm_mday, local.tm_hour, local.tm_min);
    switch (slot.reason) {
    case Reason::Minute:
        return FillText(kTextWaitMinute, std::to_string(limits.copiesPerMinute), at);
    case Reason::Hour:
        return FillText(kTextWaitHour, std::to_string(limits.copiesPerHour), at);
    case Reason::Day:
        return FillText(kTextWaitDay, std::to_string(limits.copiesPerDay), at);
    case Reason::Recipients:
        return FillText(kTextWaitRecipients, std::to_string(limits.recipientsPerDay), at);
    case Reason::Hours:
        return FillText(kTextWaitHours, limits.hours.Text(), at);
    // A slot that does not wait has no text.
    case Reason::None:
        break;
    }
    return {};
}
