// delivery/retry_queue.h: the copies of a run that wait for another attempt.
//
// With retries on, a copy refused for now (4xx) or lost with its connection goes back into a
// queue ordered by when it is due: 30 s after its first attempt, four times as long after each
// one after, at most 30 min. Recipients refused for now go again alone, each in a job that names
// its place in the run (the record's list of refused recipients); a personalized copy's addresses
// belong to its one recipient and go together. A copy whose fate is unknown is held back, never
// sent again (MaySendAgain). A copy that waited long for the ledger is held, whole, until a lane
// has a new connection.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "delivery/copy_job.h"
#include "platform/platform.h"

// The pause before attempt `attempt` + 1 of a copy.
std::int64_t RetryPause(int attempt);

class CRetryQueue {
public:
    using Millis = std::int64_t;

    // `retries`: how many more attempts a copy has (0: none, and Schedule always says Ended).
    CRetryQueue(const CPlatform& platform, int retries, bool resendUnknown);

    // What became of an ended copy.
    enum class Verdict {
        Ended,        // nothing of it goes again: the run judges its outcome
        HeldBack,     // lost with its fate unknown: not sent again, and the run must fail in the end
        Again,        // the whole copy goes again
        Recipients,   // its recipients refused for now go again; the others had their answer
    };
    // Schedules what of `job` a temporary refusal or a lost connection kept from its recipients.
    // `staleConnection`: its connection is gone or out of step and must be opened again.
    Verdict Schedule(const CCopyJob& job, bool personalized, bool& staleConnection);
    // Queues `job` once more for `envelope`, one attempt later; when it is due.
    Millis Requeue(const CCopyJob& job, std::vector<std::string> envelope, std::vector<bool> endsRecipient);
    // Heard for every copy queued, with when it is due.
    void OnQueued(std::function<void(const CCopyJob& job, Millis due)> heard) { onQueued = std::move(heard); }

    bool Empty() const { return waiting.empty(); }
    bool Due() const { return !waiting.empty() && waiting.front().due <= platform.NowMilliseconds(); }
    Millis NextDue() const { return waiting.empty() ? 0 : waiting.front().due; }
    // The first copy due, for `lane`.
    std::unique_ptr<CCopyJob> TakeFirst(std::size_t lane);

    // The new connection the copy due now waited for failed: that was an attempt of its own.
    enum class Charge { NoneDue, Requeued, NoAttemptsLeft };
    Charge ChargeDue();

    // Why the last copy queued waits (its refusal, or its lost connection).
    const CFailure& WaitingFailure() const { return waitingFailure; }
    // The lost connection of the first copy held back; empty when none was.
    const CFailure& UnknownFailure() const { return unknownFailure; }

    // A copy that waited long for the ledger, for the next lane with a new connection.
    void Hold(std::unique_ptr<CCopyJob> job) { held = std::move(job); }
    bool Holding() const { return held != nullptr; }
    std::unique_ptr<CCopyJob> TakeHeld() { return std::move(held); }

private:
    Verdict ScheduleRecipients(const CCopyJob& job, bool personalized);

    struct CRetry {
        Millis due;
        std::unique_ptr<CCopyJob> job;
    };
    const CPlatform& platform;
    const int retries;
    const bool resendUnknown;
    std::vector<CRetry> waiting;   // the first due first
    CFailure waitingFailure;
    CFailure unknownFailure;
    std::unique_ptr<CCopyJob> held;
    std::function<void(const CCopyJob&, Millis)> onQueued;
};
