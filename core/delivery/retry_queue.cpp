/*
 * Decides which ended copies of a run go again, and keeps them in a vector sorted by due time.
 * Schedule turns an outcome into a Verdict; Requeue builds a new job with one more attempt,
 * inserts it after every job due no later, and reports it through onQueued. The loop checks Due
 * and takes jobs with TakeFirst. ChargeDue spends an attempt of the first due job when the
 * connection it waited for could not be opened.
 */
#include "delivery/retry_queue.h"

#include <algorithm>
#include <utility>

std::int64_t RetryPause(int attempt)
{
    // 30 s, then four times as long each time, at most 30 min.
    std::int64_t pause = 30'000;
    // Attempt 0 gives 30 s, 1 gives 120 s, 2 gives 480 s, and 3 would give 1920 s but is capped at
    // 1800 s. The loop stops at the cap, so large attempt numbers never overflow.
    for (int i = 0; i < attempt && pause < 30 * 60'000; ++i)
        pause *= 4;
    return std::min<std::int64_t>(pause, 30 * 60'000);
}

CRetryQueue::CRetryQueue(const CPlatform& platform, int retries, bool resendUnknown)
    : platform(platform), retries(retries), resendUnknown(resendUnknown)
{
}

CRetryQueue::Verdict CRetryQueue::Schedule(const CCopyJob& job, bool personalized, bool& staleConnection)
{
    const CCopyOutcome& outcome = job.outcome;
    // With no retries, every copy ends here, including one whose fate is unknown.
    if (retries <= 0)
        return Verdict::Ended;
    // Only the first unknown-fate failure is kept for the run's final report.
    if (outcome.end == CCopyOutcome::End::Failed && !MaySendAgain(outcome.data.fateUnknown, resendUnknown)) {
        // The server may have taken it: it is not tried again, and its connection is gone. The
        // other copies go on over a new one; the run's end says it failed.
        staleConnection = true;
        if (unknownFailure.Empty())
            unknownFailure = outcome.failure;
        return Verdict::HeldBack;
    }
    // Example: with retries 2, a job at attempt 2 ends.
    if (job.attempt >= retries)
        return Verdict::Ended;
    if (outcome.end == CCopyOutcome::End::Failed) {
        // A permanent refusal of the whole copy is not retried.
        if (!outcome.failure.temporary)
            return Verdict::Ended;
        // A 421 closes the connection, and one that stopped answering is out of step.
        if (outcome.failure.code == 0 || outcome.failure.code == 421)
            staleConnection = true;
        // The whole copy goes again with its envelope and recipient boundaries unchanged.
        Requeue(job, job.envelope, job.endsRecipient);
        return Verdict::Again;
    }
    // Any other end, such as an abandoned copy, is not retried.
    if (outcome.end != CCopyOutcome::End::Delivered && outcome.end != CCopyOutcome::End::Discarded)
        return Verdict::Ended;
    return ScheduleRecipients(job, personalized);
}

CRetryQueue::Verdict CRetryQueue::ScheduleRecipients(const CCopyJob& job, bool personalized)
{
    const CCopyOutcome& outcome = job.outcome;
    std::vector<std::string> together;
    std::size_t first = job.copy.first;
    bool any = false;
    // Walks the envelope and the per-address answers in step, as far as the shorter of the two.
    // `first` follows the run position: an address marked in endsRecipient closes its recipient.
    // Example: with copy.first 10 and every address ending a recipient, a refused second address
    // goes alone with copy.first 11.
    for (std::size_t i = 0; i < outcome.recipients.size() && i < job.envelope.size(); ++i) {
        const bool refusedForNow = outcome.recipients[i].RefusedForNow();
        // A personalized copy's refused addresses belong to one recipient, so they are gathered
        // into a single job, and its last address is marked as ending that recipient.
        if (refusedForNow && personalized) {
            together.push_back(job.envelope[i]);
        } else if (refusedForNow) {
            CCopyJob alone = job;
            alone.copy.first = first;
            Requeue(alone, {job.envelope[i]}, {true});
        }
        any |= refusedForNow;
        if (i < job.endsRecipient.size() && job.endsRecipient[i])
            ++first;
    }
    if (!any)
        return Verdict::Ended;
    if (!together.empty()) {
        std::vector<bool> ends(together.size(), false);
        ends.back() = true;
        Requeue(job, std::move(together), std::move(ends));
    }
    return Verdict::Recipients;
}

CRetryQueue::Millis CRetryQueue::Requeue(const CCopyJob& job, std::vector<std::string> envelope,
                                         std::vector<bool> endsRecipient)
{
    // An empty failure leaves the previous waiting reason in place.
    if (!job.outcome.failure.Empty())
        waitingFailure = job.outcome.failure;
    auto again = std::make_unique<CCopyJob>();
    again->number = job.number;
    again->copy = job.copy;
    again->envelope = std::move(envelope);
    again->endsRecipient = std::move(endsRecipient);
    again->attempt = job.attempt + 1;
    // The pause is the one for the attempt just made, counted from now.
    const Millis due = platform.NowMilliseconds() + RetryPause(job.attempt);
    // upper_bound places the job after every job with the same due time, so equal times keep the
    // order in which they were queued.
    const auto at = std::upper_bound(waiting.begin(), waiting.end(), due,
                                     [](Millis value, const CRetry& retry) { return value < retry.due; });
    // The reference is taken before the pointer moves into the vector; the job itself stays where
    // it is, so onQueued can still see it.
    const CCopyJob& queued = *again;
    waiting.insert(at, CRetry{due, std::move(again)});
    if (onQueued)
        onQueued(queued, due);
    return due;
}

std::unique_ptr<CCopyJob> CRetryQueue::TakeFirst(std::size_t lane)
{
    // The queue must not be empty; callers check Due or Empty first.
    std::unique_ptr<CCopyJob> job = std::move(waiting.front().job);
    waiting.erase(waiting.begin());
    job->lane = lane;
    return job;
}

CRetryQueue::Charge CRetryQueue::ChargeDue()
{
    if (!Due())
        return Charge::NoneDue;
    std::unique_ptr<CCopyJob> job = TakeFirst(0);
    // A job with no attempts left is dropped here, because the unique_ptr goes out of scope.
    if (job->attempt >= retries)
        return Charge::NoAttemptsLeft;
    Requeue(*job, job->envelope, job->endsRecipient);
    return Charge::Requeued;
}
