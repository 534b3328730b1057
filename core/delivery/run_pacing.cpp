/*
 * Makes a run wait: fixed pauses every so many copies, and waits for a slot in the sending ledger.
 * WaitForSlot is the shared loop: it asks the ledger when a copy with a given number of recipients
 * may go, shows why it waits, and waits through a callback. WaitBeforeConnecting uses that loop
 * before connecting, with its own progress display; CRunPacing::AwaitSlot uses it during a run,
 * with the run's cancel flag and stop test. Waits run the poll loop in slices of at most a second,
 * or sleep in slices of at most 100 ms when there is no loop.
 */
#include "delivery/run_pacing.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>

#include "delivery/run_settings.h"
#include "delivery/sending_limits.h"
#include "net/poll_loop.h"
#include "platform/text.h"

namespace {

// Runs `loop` (its events callback keeps a window alive) until `platform`'s clock reaches `until`
// or `over` holds.
void LoopUntil(CPollLoop& loop, const CPlatform& platform, std::int64_t until, const std::function<bool()>& over)
{
    while (!over()) {
        // Example: with 2500 ms left, the slices are 1000, 1000 and 500 ms. The floor of 1 ms
        // keeps each slice positive after the time has passed, and the ceiling makes `over` be
        // tested at least every second.
        const std::chrono::milliseconds left(std::clamp<std::int64_t>(until - platform.NowMilliseconds(), 1, 1000));
        loop.Pause(left, over);
    }
}

}  // namespace

SlotWait WaitForSlot(CSendingLedger& ledger, int recipients, const CPlatform& platform, std::int64_t longestWait,
                     const std::function<bool(std::int64_t until)>& waitUntil,
                     const std::function<void(const std::string& text)>& showWaiting, CFailure& tooLong)
{
    SlotWait result = SlotWait::Go;
    std::string shown;
    for (;;) {
        const std::int64_t now = platform.NowMilliseconds();
        // The ledger is asked again after every wait, because the slot it gives may have moved
        // meanwhile.
        const CSendingLedger::CSlot slot = ledger.Next(now, recipients);
        if (slot.at <= now)
            break;
        const std::string text = ledger.WaitText(slot);
        // A negative longestWait means no limit. Example: with a limit of 60000 and a slot 90 s
        // away, the result is TooLong without waiting.
        if (longestWait >= 0 && slot.at - now > longestWait) {
            tooLong = CFailure::Lost(FillText(kTextWaitTooLong, text));
            result = SlotWait::TooLong;
            break;
        }
        // The display is only told when the text changes.
        if (text != shown)
            showWaiting(text);
        shown = text;
        if (!waitUntil(slot.at)) {
            result = SlotWait::Cancelled;
            break;
        }
    }
    // Anything shown is cleared at the end, whatever the result.
    if (!shown.empty())
        showWaiting(std::string());
    return result;
}

SlotWait WaitBeforeConnecting(CSendingLedger& ledger, const CPlatform& platform, std::int64_t longestWait,
                              const CProgressFactory& progressFactory, CPollLoop& loop, CFailure& tooLong)
{
    // The display sets this local flag to 1 when Cancel is pressed, which ends the wait.
    int cancelFlag = 0;
    CProgress* progress = nullptr;
    const auto waitUntil = [&](std::int64_t until) {
        LoopUntil(loop, platform, until, [&] { return cancelFlag != 0 || platform.NowMilliseconds() >= until; });
        return cancelFlag == 0;
    };
    const auto showWaiting = [&](const std::string& text) {
        // A display is made only once there is something to show, with a total of 0 and &progress
        // as the slot it clears if it goes away.
        if (!progress && progressFactory && !text.empty())
            progress = progressFactory(&progress, 0, &cancelFlag, kTextSendingMessage);
        if (progress)
            progress->SetWaiting(text);
    };
    // The smallest copy: a run that could start is never ended here. A larger first copy that
    // must wait still waits in the run.
    const SlotWait wait = WaitForSlot(ledger, 1, platform, longestWait, waitUntil, showWaiting, tooLong);
    // The display goes away, Cancel or not (it cleared `progress` itself after a Cancel).
    if (progress)
        progress->Close();
    return wait;
}

CRunPacing::CRunPacing(const CRunSettings& settings, const CPlatform& platform, int& cancelFlag,
                       std::function<bool()> stopped)
    : settings(settings), platform(platform), cancelFlag(cancelFlag), stopped(std::move(stopped))
{
}

void CRunPacing::SetDisplay(std::function<void(const std::string& text)> show, std::function<void()> alive)
{
    showWaiting = std::move(show);
    keepAlive = std::move(alive);
}

bool CRunPacing::PauseDue(int made) const
{
    // Example: with pauseEvery 50, a pause is due at 50, 100, and so on, but only once at each
    // count, because of pausedAt.
    return settings.pauseEvery > 0 && settings.pauseMillis > 0 && made > 0 && made % settings.pauseEvery == 0 &&
           pausedAt != made;
}

bool CRunPacing::Pause(int made)
{
    // pausedAt is set before pausing, so PauseDue is false again for the same count.
    pausedAt = made;
    const std::chrono::milliseconds length(settings.pauseMillis);
    // The settings hook comes first, then a poll-loop pause that Cancel ends, and last a blocking
    // sleep that Cancel cannot cut short.
    if (settings.pause)
        settings.pause(settings.pauseMillis);
    else if (settings.loop)
        settings.loop->Pause(length, [this] { return cancelFlag != 0; });
    else
        std::this_thread::sleep_for(length);
    return cancelFlag == 0;
}

bool CRunPacing::WaitUntil(Millis until, bool wakeOnEnd)
{
    if (cancelFlag)
        return false;
    if (settings.waitUntil) {
        // A false answer from the hook is stored as a cancel in the shared flag.
        if (!settings.waitUntil(until))
            cancelFlag = 1;
        return cancelFlag == 0;
    }
    // copyEnded is cleared so that, with wakeOnEnd, only a copy ending during this wait wakes it.
    copyEnded = false;
    const auto over = [&] { return cancelFlag || stopped() || (wakeOnEnd && copyEnded) || Now() >= until; };
    if (settings.loop) {
        LoopUntil(*settings.loop, platform, until, over);
        return cancelFlag == 0;
    }
    while (!over()) {
        // Sleeps of at most 100 ms keep `over` checked and let keepAlive run between them.
        std::this_thread::sleep_for(std::chrono::milliseconds(std::clamp<Millis>(until - Now(), 1, 100)));
        if (keepAlive)
            keepAlive();
    }
    return cancelFlag == 0;
}

CRunPacing::Slot CRunPacing::AwaitSlot(int recipients, CFailure& tooLong)
{
    if (!settings.ledger)
        return Slot::Go;
    const Millis start = Now();
    // A copy failing on another lane meanwhile ends the wait: the run stops.
    const SlotWait wait = WaitForSlot(
        *settings.ledger, recipients, platform, settings.longestWait,
        [this](Millis until) { return WaitUntil(until, false) && !stopped(); },
        [this](const std::string& text) {
            if (showWaiting)
                showWaiting(text);
        },
        tooLong);
    // Longer than an unattended run waits: it ends now and a later one goes on.
    if (wait == SlotWait::TooLong)
        return Slot::TooLong;
    if (stopped() || cancelFlag)
        return Slot::Stop;
    // A wait that lasted kLongWait or more is reported as Held even though the slot was reached.
    return Now() - start >= kLongWait ? Slot::Held : Slot::Go;
}

void CRunPacing::Record(int recipients)
{
    // A run without a ledger records nothing.
    if (settings.ledger)
        settings.ledger->Record(Now(), recipients);
}
