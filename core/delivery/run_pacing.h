// delivery/run_pacing.h: when a run's copies may go, by the platform's clock.
//
// A provider's limits (sending_limits.h) hold for the run as a whole: before a copy is handed
// over the run asks the ledger (AwaitSlot), and while it waits no lane starts a copy. A wait
// longer than an unattended run takes (longestWait) ends the run at once; one longer than a server
// keeps an idle connection (kLongWait) leaves the copy held until a lane has a new connection.
// The pauses between copies (pauseEvery, pauseMillis) rest every lane. Every wait for the clock
// goes through WaitUntil, which Cancel ends early, and a retry's wait also a copy ending.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "delivery/progress.h"
#include "net/failure.h"
#include "platform/platform.h"

class CPollLoop;
class CSendingLedger;
struct CRunSettings;

// The one wait for a provider's limits, before a run's first connection and before each copy:
// until `ledger` lets a copy to `recipients` recipients go, by `platform`'s clock. `waitUntil`
// waits for a moment (false when Cancel ended it; it may return early, and the ledger is asked
// again); `showWaiting` hears why and until when, and "" once the copy may go. TooLong, with
// `tooLong` saying until when, for a wait beyond `longestWait` (negative: any wait).
enum class SlotWait { Go, Cancelled, TooLong };
SlotWait WaitForSlot(CSendingLedger& ledger, int recipients, const CPlatform& platform, std::int64_t longestWait,
                     const std::function<bool(std::int64_t until)>& waitUntil,
                     const std::function<void(const std::string& text)>& showWaiting, CFailure& tooLong);

// Before a run's first connection, login or token request: when the ledger holds even a copy to
// one recipient back (outside the sending hours, or a limit used up by earlier runs), waits as
// the run would, or ends at once when the wait is beyond `longestWait`. The wait has a progress
// display of its own from `progressFactory` (none when nothing waits) whose Cancel ends it, and
// runs `loop`, whose events callback keeps a window alive.
SlotWait WaitBeforeConnecting(CSendingLedger& ledger, const CPlatform& platform, std::int64_t longestWait,
                              const CProgressFactory& progressFactory, CPollLoop& loop, CFailure& tooLong);

class CRunPacing {
public:
    using Millis = std::int64_t;
    // Longer than a server keeps an idle connection (RFC 5321 4.5.3.2.7: 5 minutes at least).
    static constexpr Millis kLongWait = 2 * 60'000;

    // `cancelFlag` is the run's (its progress display sets it); `stopped` says the run failed
    // meanwhile, which ends any wait.
    CRunPacing(const CRunSettings& settings, const CPlatform& platform, int& cancelFlag, std::function<bool()> stopped);

    // Shown while the ledger holds a copy back ("" once it may go), and kept alive on every
    // slice of a sleeping wait (the window's events, and with them Cancel).
    void SetDisplay(std::function<void(const std::string& text)> showWaiting, std::function<void()> keepAlive);

    // Whether a pause is due before the next copy, `made` copies into the run.
    bool PauseDue(int made) const;
    // The pause, every lane resting; false when Cancel ended it.
    bool Pause(int made);

    // Waits until the clock reaches `until`; false on Cancel. It may return early: the caller
    // asks again. `wakeOnEnd`: a copy ending (CopyEnded) frees a lane, which may have work before then.
    bool WaitUntil(Millis until, bool wakeOnEnd);
    void CopyEnded() { copyEnded = true; }

    enum class Slot {
        Go,        // the copy may go now: Record it as it is handed over
        Stop,      // Cancel, or the run failed meanwhile
        TooLong,   // beyond longestWait: `tooLong` says until when; the run ends now
        Held,      // it waited longer than kLongWait: idle connections may be gone
    };
    // Waits for the ledger to let a copy to `recipients` go (Go at once without a ledger).
    Slot AwaitSlot(int recipients, CFailure& tooLong);
    // Counts a copy handed over in the ledger, refused or not: the server sees it.
    void Record(int recipients);

private:
    Millis Now() const { return platform.NowMilliseconds(); }

    const CRunSettings& settings;
    const CPlatform& platform;
    int& cancelFlag;
    std::function<bool()> stopped;
    std::function<void(const std::string&)> showWaiting;
    std::function<void()> keepAlive;
    int pausedAt = 0;        // the copy count of the last pause
    bool copyEnded = false;  // a lane freed since the wait began
};
