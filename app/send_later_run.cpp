// The part of a run that Send later adds (send_run.h): the wait before the first connection. The
// checks that would otherwise wait for the first copy are the preparation's (run_preparation.h).
#include "send_run.h"

#include <unistd.h>

#include <chrono>

#include "delivery/journal.h"
#include "delivery/send_later.h"

bool CSendContext::AwaitStart(const CMailMessage& message, const CRunOptions& options, CJournal* journal,
                              CSendResult& refusal)
{
    if (options.startAt == 0)
        return true;
    std::string failure;
    // The session's loop, as for the sending hours' wait: its events callback keeps a window alive.
    // A span of real time, not of the platform's clock: the wait reads that clock itself after each.
    const auto nap = [this](std::int64_t millis) {
        smtpSession.Loop().Pause(std::chrono::milliseconds(millis), [] { return false; });
    };
    if (!WaitForStart(options.startAt, platform, progressFactory, nap)) {
        refusal = {SendOutcome::Failed, LaterText(kTextStartCanceled)};
        // Nothing was handed over: the journal of a run that never began has nothing to resume.
        if (journal && journal->End("canceled", refusal.text, failure))
            ::unlink(journal->Path().c_str());
        return false;
    }
    // Other runs may have sent meanwhile, and the day the journals were counted for has moved on.
    if (TakeLimits(message, refusal))
        return true;
    if (journal)
        journal->End("failed", refusal.text, failure);
    return false;
}
