// delivery/sending_limits.h: a provider's sending limits, counted over rolling windows, and the
// hours in which sending is allowed.
//
// A copy counts when it is handed over, refused or not: the server saw it. The ledger holds the
// hand-overs of the last day to one server, from this run and from the journals of earlier ones,
// and says when the next copy may go at the earliest; a limit holds for the run as a whole, so
// every connection asks the one ledger before it hands a copy over. Times are milliseconds since
// the epoch from the platform's clock; sending hours are local time.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"

// "HH:MM-HH:MM", local time; an end before the start runs past midnight. Empty: any time.
struct CSendingHours {
    int from = -1;   // minutes after midnight; -1 for any time
    int to = -1;

    bool Any() const { return from < 0; }
    bool Contains(int minuteOfDay) const;
    std::string Text() const;
};

// False with `failure` when `text` is neither empty nor a window that opens.
bool ParseSendingHours(std::string_view text, CSendingHours& hours, std::string& failure);

struct CSendingLimits {
    int copiesPerMinute = 0;   // 0: no limit
    int copiesPerHour = 0;
    int copiesPerDay = 0;
    int recipientsPerDay = 0;
    CSendingHours hours;

    bool Any() const;
    // False with `failure` when a limit is negative or a copy of `largestCopy` recipients could
    // never go.
    bool Check(int largestCopy, std::string& failure) const;
};

class CSendingLedger {
public:
    using Millis = std::int64_t;

    enum class Reason { None, Minute, Hour, Day, Recipients, Hours };
    struct CSlot {
        Millis at = 0;              // the earliest moment the copy may go; `now` when it may now
        Reason reason = Reason::None;
    };

    CSendingLedger(CSendingLimits limits, const CPlatform& platform = SystemPlatform());

    // A copy handed over at `at` to `recipients` recipients.
    void Record(Millis at, int recipients);
    // When a copy to `recipients` recipients may be handed over, at `now` or later, and the limit
    // that holds it back. Hand-overs older than a day are forgotten.
    CSlot Next(Millis now, int recipients);
    // "Hourly limit of 300 reached: going on at 14:05" for a slot that waits.
    std::string WaitText(const CSlot& slot) const;

    const CSendingLimits& Limits() const { return limits; }

private:
    struct CHandOver {
        Millis at;
        int recipients;
    };

    // The earliest moment >= `from` at which fewer than `limit` hand-overs lie in the `span`
    // before it.
    Millis CopiesFit(Millis from, Millis span, int limit) const;
    Millis RecipientsFit(Millis from, int recipients) const;
    // The earliest moment >= `from` inside the sending hours.
    Millis InsideHours(Millis from) const;
    void Forget(Millis now);

    CSendingLimits limits;
    const CPlatform& platform;
    std::vector<CHandOver> handOvers;   // oldest first
};
