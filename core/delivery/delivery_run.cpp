#include "delivery/delivery_run.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <utility>
#include <cerrno>
#include <memory>
#include <thread>

#include "mime/body_format.h"
#include "platform/file_error.h"
#include "platform/files.h"
#include "mime/header_block.h"
#include "platform/text.h"
#include "recipients/recipient_stream.h"
#include "recipients/recipient_table.h"
#include "recipients/recipients.h"
#include "net/poll_loop.h"
#include "platform/text_finder.h"
#include "delivery/sending_limits.h"

namespace {

constexpr std::size_t kStreamChunk = 128 * 1024;
constexpr const char* kTakenReply = "250 taken by the destination";
constexpr const char* kRefusedReply = "550 refused by the destination";

}  // namespace

// A lane's parts file for a personalized run, with the encoder's log lines kept for the copy.
struct CDeliveryRun::CLaneParts {
    char* buffer = nullptr;
    std::size_t size = 0;
    std::FILE* log;
    CAttachmentParts parts;

    CLaneParts(const CMailMessage& message, CUserInterface& ui, const CPlatform& platform)
        : log(open_memstream(&buffer, &size)), parts(message, log, ui, platform)
    {
    }
    ~CLaneParts()
    {
        if (log)
            std::fclose(log);
        std::free(buffer);
    }
    // What the encoder logged since the last call.
    std::string TakeLog()
    {
        if (!log)
            return {};
        std::fflush(log);
        const long length = std::ftell(log);
        std::string lines(buffer, length > 0 ? static_cast<std::size_t>(length) : 0);
        std::rewind(log);
        return lines;
    }
};

namespace {

// Carries each copy to a destination at once, ending it before StartCopy returns.
class CDestinationLane : public CLane {
public:
    explicit CDestinationLane(CDestination& destination) : destination(destination) {}

    bool ComposesCopies() const override { return destination.ComposesCopies(); }

    void StartCopy(CDeliveryRun& run, CCopyJob& job) override
    {
        // The destination logs as it goes, after the copy's start line.
        run.Log(job.log);
        job.log.clear();
        job.outcome.end = Carry(run, job);
        run.CopyEnded(job);
    }

private:
    CCopyOutcome::End Carry(CDeliveryRun& run, CCopyJob& job)
    {
        if (!destination.StartCopy(run)) {
            // Nothing reached the destination: no recipient of the copy had an answer.
            job.envelope.clear();
            job.endsRecipient.clear();
            return CCopyOutcome::End::Failed;
        }
        bool anyAccepted = false;
        for (std::size_t i = 0; i < job.envelope.size(); ++i) {
            const bool accepted = destination.AddRecipient(run, job.envelope[i]);
            // The destination's answer, in the reply classes the record judges (a resume leaves
            // out the recipients a delivered copy took, and those refused for good).
            job.outcome.replies.push_back(accepted ? kTakenReply : kRefusedReply);
            anyAccepted |= accepted;
            if (!job.endsRecipient[i])
                continue;
            run.Advance(CDeliveryRun::kRecipientUnits);
            if (run.Cancelled())
                break;   // the copy goes to those taken so far; the rest stay for a later run
        }
        if (!anyAccepted)   // no one to deliver to: the copy's data would only be refused
            return destination.DiscardCopy(run) ? CCopyOutcome::End::Discarded : CCopyOutcome::End::Failed;
        switch (destination.EndCopy(run, job.copy)) {
        case CDestination::End::Delivered: return CCopyOutcome::End::Delivered;
        case CDestination::End::Abandoned: return CCopyOutcome::End::Abandoned;
        case CDestination::End::Failed: break;
        }
        return CCopyOutcome::End::Failed;
    }

    CDestination& destination;
};

}  // namespace

int PrepareMessage(CMailMessage& message, const CPlatform& platform)
{
    if (!BuildHeader(message, LoadText(kTextProgramTitle), 1, platform))
        return 0;
    if (message.body.size() < 2 || message.body.compare(message.body.size() - 2, 2, "\r\n") != 0)
        message.body += "\r\n";
    return 1;
}

std::string RcptLine(std::string_view address)
{
    std::string line = "RCPT TO: <";
    line.append(address).append(">\r\n");
    return line;
}

namespace {

// Runs `loop` (its events callback keeps a window alive) until `platform`'s clock reaches `until`
// or `over` holds.
void LoopUntil(CPollLoop& loop, const CPlatform& platform, std::int64_t until, const std::function<bool()>& over)
{
    while (!over()) {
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
        const CSendingLedger::CSlot slot = ledger.Next(now, recipients);
        if (slot.at <= now)
            break;
        const std::string text = ledger.WaitText(slot);
        if (longestWait >= 0 && slot.at - now > longestWait) {
            tooLong = CFailure::Lost(FillText(kTextWaitTooLong, text));
            result = SlotWait::TooLong;
            break;
        }
        if (text != shown)
            showWaiting(text);
        shown = text;
        if (!waitUntil(slot.at)) {
            result = SlotWait::Cancelled;
            break;
        }
    }
    if (!shown.empty())
        showWaiting(std::string());
    return result;
}

SlotWait WaitBeforeConnecting(CSendingLedger& ledger, const CPlatform& platform, std::int64_t longestWait,
                              const CProgressFactory& progressFactory, CPollLoop& loop, CFailure& tooLong)
{
    int cancelFlag = 0;
    CProgress* progress = nullptr;
    const auto waitUntil = [&](std::int64_t until) {
        LoopUntil(loop, platform, until, [&] { return cancelFlag != 0 || platform.NowMilliseconds() >= until; });
        return cancelFlag == 0;
    };
    const auto showWaiting = [&](const std::string& text) {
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

CPartsReader::CPartsReader() = default;

CPartsReader::~CPartsReader() { Close(); }

void CPartsReader::Close()
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

bool CPartsReader::Open(const std::string& file, bool required, std::string& failure)
{
    Close();
    path = file;
    fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0 || !required)
        return true;
    // Parts were encoded for this copy: a file that cannot be opened now (a cleaner of the
    // temporary folder) has lost them, and the copy must not end as if whole.
    failure = FileErrorText(errno, path);
    return false;
}

bool CPartsReader::Next(std::string_view& chunk, std::string& failure)
{
    chunk = {};
    if (fd < 0)
        return true;
    if (!buffer)
        buffer = std::make_unique<char[]>(kStreamChunk);
    for (;;) {
        const ssize_t got = read(fd, buffer.get(), kStreamChunk);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0) {
            // Ending the data now would deliver a cut attachment as a whole message.
            failure = FileErrorText(errno, path);
            return false;
        }
        chunk = std::string_view(buffer.get(), static_cast<std::size_t>(got));
        return true;
    }
}

CDeliveryRun::CDeliveryRun(CMailMessage& message, CRunSettings settings, std::string& errorText, std::FILE* logFile,
                           CUserInterface& ui, const CPlatform& platform, CProgressFactory progressFactory)
    : message(message),
      settings(std::move(settings)),
      errorText(errorText),
      logFile(logFile),
      platform(platform),
      progressFactory(std::move(progressFactory)),
      ui(ui),
      parts(message, logFile, ui, platform)
{
}

CDeliveryRun::~CDeliveryRun() = default;

int CDeliveryRun::Run(CDestination& destination)
{
    CDestinationLane lane(destination);
    return Run({&lane}, [] { return false; });
}

int CDeliveryRun::Run(const std::vector<CLane*>& lanes, const std::function<bool()>& wait)
{
    Prepare(!lanes.empty() && lanes.front()->ComposesCopies());
    std::vector<std::unique_ptr<CCopyJob>> jobs(lanes.size());
    // Lanes end their copies through CopyEnded, which clears their entry here: the job can go.
    std::vector<CCopyJob*> underway(lanes.size(), nullptr);
    stale.assign(lanes.size(), false);
    reopening.assign(lanes.size(), false);
    givenUp.assign(lanes.size(), false);
    auto reap = [&] {
        for (std::size_t i = 0; i < jobs.size(); ++i)
            if (jobs[i] && underway[i] == nullptr)
                jobs[i].reset();
    };
    auto busy = [&] { return std::any_of(jobs.begin(), jobs.end(), [](const auto& job) { return job != nullptr; }); };
    auto waitOnce = [&] {
        if (!wait()) {
            // Nothing waits any more, yet copies are under way: they can never end.
            failed = true;
            return false;
        }
        reap();
        return true;
    };
    ended = &underway;
    while (!failed && !cancelFlag) {
        Millis due = 0;
        const Work work = NextWork(due);
        if (work == Work::None) {
            if (!busy() || !waitOnce())
                break;
            continue;
        }
        if (work == Work::Later) {
            // Only retries are left, none due yet; copies under way go on meanwhile.
            if (!WaitUntil(due, true))
                break;
            reap();
            continue;
        }
        if (work == Work::Fresh && PauseDue()) {
            // Every lane rests during a pause, as one connection would.
            while (busy() && waitOnce()) {
            }
            if (failed || cancelFlag)
                break;
            pausedAt = copies;
            if (!Pause())
                break;
        }
        const std::size_t lane = FreeLane(lanes, jobs);
        if (lane == kNoLane) {
            if (failed)
                break;
            // A retry that lost its connection moved on: nothing is left to wait for here.
            if (!busy() && std::none_of(reopening.begin(), reopening.end(), [](bool r) { return r; }))
                continue;
            if (!waitOnce())
                break;
            continue;
        }
        std::unique_ptr<CCopyJob>& slot = jobs[lane];
        if (work != Work::Fresh) {
            slot = work == Work::Held ? std::move(held) : TakeRetry(lane);
            slot->lane = lane;
            if (!HandOver(*slot) && !Hold(slot)) {
                slot.reset();   // not handed over: the journal still has it waiting, for a resume
                break;
            }
        } else if (!StartJob(slot, lane)) {
            break;
        }
        if (held) {
            // Connections idle through a long wait may have been closed by the server meanwhile.
            for (std::size_t i = 0; i < jobs.size(); ++i)
                stale[i] = stale[i] || !jobs[i];
            continue;
        }
        if (!slot)
            continue;
        underway[lane] = slot.get();
        lanes[lane]->StartCopy(*this, *slot);
        reap();
    }
    while (busy() && waitOnce()) {
    }
    ended = nullptr;
    // A new connection's dialogue writes the session's text, which is the run's.
    if (reopened)
        errorText = failure.text;
    // Copies still waiting for a retry were not delivered, whatever else ended the run.
    if (!retries.empty() && errorText.empty() && !cancelFlag)
        Fail(waitingFailure.Empty() ? CFailure::Lost(LoadText(kTextCannotConnect)) : waitingFailure);
    // A copy held back as of unknown fate was not delivered for sure either; with nothing else
    // left, a later run has nothing to send: trying again would not help.
    if (!unknownFailure.Empty() && errorText.empty() && !cancelFlag) {
        CFailure unknown = unknownFailure;
        unknown.temporary = false;
        Fail(unknown);
    }
    Finish();
    return errorText.empty() ? 1 : 0;
}

CDeliveryRun::Work CDeliveryRun::NextWork(Millis& due)
{
    if (held)
        return Work::Held;
    if (!retries.empty() && retries.front().due <= Now())
        return Work::Retry;
    if (NextCopyDue())
        return Work::Fresh;
    if (retries.empty())
        return Work::None;
    due = retries.front().due;
    return Work::Later;
}

std::size_t CDeliveryRun::FreeLane(const std::vector<CLane*>& lanes, const std::vector<std::unique_ptr<CCopyJob>>& jobs)
{
    const auto free = std::find(jobs.begin(), jobs.end(), nullptr);
    if (free == jobs.end())
        return kNoLane;
    if (settings.retries <= 0 && !settings.ledger)
        return static_cast<std::size_t>(free - jobs.begin());
    std::size_t closed = kNoLane;
    for (std::size_t i = 0; i < lanes.size(); ++i) {
        if (jobs[i] || givenUp[i])
            continue;
        const CLane::Connection state = lanes[i]->State();
        if (reopening[i]) {
            if (state == CLane::Connection::Opening)
                continue;
            reopening[i] = false;
            if (state == CLane::Connection::Closed) {
                OpenFailed(*lanes[i], i);
                if (failed)
                    return kNoLane;
                continue;
            }
        }
        if (state == CLane::Connection::Open && !stale[i])
            return i;
        if (state != CLane::Connection::Opening && closed == kNoLane)
            closed = i;
    }
    if (closed != kNoLane) {
        stale[closed] = false;
        reopening[closed] = true;
        reopened = true;
        lanes[closed]->Reopen();
        // One that fails at once (no socket), or needs no connection, leaves the loop nothing to wait for.
        if (lanes[closed]->State() != CLane::Connection::Opening)
            return FreeLane(lanes, jobs);
    } else if (std::all_of(givenUp.begin(), givenUp.end(), [](bool up) { return up; })) {
        failed = true;   // no connection can be had any more: OpenFailed set the reason
    }
    return kNoLane;
}

void CDeliveryRun::OpenFailed(CLane& lane, std::size_t index)
{
    CFailure why = lane.OpenFailure();
    if (why.Empty())
        why = CFailure::Lost(LoadText(kTextCannotConnect));
    if (retries.empty() || retries.front().due > Now()) {
        givenUp[index] = true;
        if (std::all_of(givenUp.begin(), givenUp.end(), [](bool up) { return up; })) {
            Fail(why);
            failed = true;
        }
        return;
    }
    // The copy that waited for this connection tried in vain.
    CRetry waiting = std::move(retries.front());
    retries.erase(retries.begin());
    if (waiting.job->attempt >= settings.retries) {
        Fail(why);
        failed = true;
        return;
    }
    Requeue(*waiting.job, waiting.job->envelope, waiting.job->endsRecipient);
}

bool CDeliveryRun::StartJob(std::unique_ptr<CCopyJob>& slot, std::size_t lane)
{
    slot = std::make_unique<CCopyJob>();
    slot->lane = lane;
    const bool taken = TakeJob(*slot);
    if (taken && !slot->envelope.empty() && (HandOver(*slot) || Hold(slot)))
        return true;
    const bool nobody = taken && slot->envelope.empty();   // everybody had it from an earlier run
    slot.reset();
    return nobody;
}

bool CDeliveryRun::HandOver(const CCopyJob& job)
{
    if (!AwaitSlot(job) || !Handing(job))
        return false;
    // Counted as it goes, refused or not: the server sees it.
    if (settings.ledger)
        settings.ledger->Record(Now(), static_cast<int>(job.envelope.size()));
    return true;
}

bool CDeliveryRun::Hold(std::unique_ptr<CCopyJob>& slot)
{
    if (!std::exchange(waitedLong, false) || failed || cancelFlag)
        return false;
    held = std::move(slot);
    held->log = StartLine();
    return true;
}

bool CDeliveryRun::AwaitSlot(const CCopyJob& job)
{
    waitedLong = false;
    if (!settings.ledger)
        return true;
    const Millis start = Now();
    CFailure tooLong;
    // A copy failing on another lane meanwhile ends the wait: the run stops.
    const SlotWait wait = WaitForSlot(
        *settings.ledger, static_cast<int>(job.envelope.size()), platform, settings.longestWait,
        [this](Millis until) { return WaitUntil(until, false) && !failed; },
        [this](const std::string& text) {
            if (progress)
                progress->SetWaiting(text);
        },
        tooLong);
    if (wait == SlotWait::TooLong) {
        // Longer than an unattended run waits: it ends now and a later one goes on.
        Fail(tooLong);
        failed = true;
    }
    // Longer than a server keeps an idle connection (RFC 5321 4.5.3.2.7: 5 minutes at least).
    waitedLong = Now() - start >= kLongWait;
    return !failed && !cancelFlag && !waitedLong;
}

bool CDeliveryRun::WaitUntil(Millis until, bool wakeOnEnd)
{
    if (cancelFlag)
        return false;
    if (settings.waitUntil) {
        if (!settings.waitUntil(until))
            cancelFlag = 1;
        return cancelFlag == 0;
    }
    copyEnded = false;
    const auto over = [&] { return cancelFlag || failed || (wakeOnEnd && copyEnded) || Now() >= until; };
    if (settings.loop) {
        LoopUntil(*settings.loop, platform, until, over);
        return cancelFlag == 0;
    }
    while (!over()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(std::clamp<Millis>(until - Now(), 1, 100)));
        if (progress)   // lets the window's events run, and with them Cancel
            progress->SetProgress(progressValue);
    }
    return cancelFlag == 0;
}

bool CDeliveryRun::PauseDue() const
{
    return settings.pauseEvery > 0 && settings.pauseMillis > 0 && copies > 0 && copies % settings.pauseEvery == 0 &&
           pausedAt != copies;
}

bool CDeliveryRun::Pause()
{
    const std::chrono::milliseconds length(settings.pauseMillis);
    if (settings.pause)
        settings.pause(settings.pauseMillis);
    else if (settings.loop)
        settings.loop->Pause(length, [this] { return cancelFlag != 0; });
    else
        std::this_thread::sleep_for(length);
    return cancelFlag == 0;
}

bool CDeliveryRun::NextCopyDue()
{
    for (;;) {
        if (done >= recipients)
            return false;
        const int number = static_cast<int>(done / runCopySize) + 1;
        if (settings.limit > 0 && number > settings.limit)
            return false;
        if (!settings.skip || !settings.skip(number))
            return true;
        // Taken before: it counts as done, and a pause or a log line is not due for it.
        const std::size_t n = std::min<std::size_t>(runCopySize, recipients - done);
        done += n;
        Advance(kRecipientUnits * n + (parts.Personal() ? 0 : sharedPartsSize));
    }
}

bool CDeliveryRun::Handing(const CCopyJob& job)
{
    std::string failure;
    if (!settings.record || settings.record->CopyHanding(job, failure))
        return true;
    Fail(CFailure::Final(failure));
    failed = true;
    return false;
}

void CDeliveryRun::Fail(CFailure why)
{
    failure = std::move(why);
    errorText = failure.text;
}

CFailure CDeliveryRun::Failure() const
{
    if (errorText.empty())
        return {};
    return failure.text == errorText ? failure : CFailure::Final(errorText);
}

bool CDeliveryRun::FetchRecipients(std::size_t n, std::vector<CRecipient>& fetched)
{
    std::string failure;
    // Copies left out (skip) were not read: the source goes on from the one due.
    if (sourceAt != done && !source->Seek(done, failure)) {
        Fail(CFailure::Final(failure));
        failed = true;
        return false;
    }
    sourceAt = done;
    fetched.resize(n);
    for (CRecipient& recipient : fetched) {
        if (!source->Next(recipient, failure)) {
            Fail(CFailure::Final(failure.empty() ? FillText(kTextRecipientsChanged, message.recipientInput) : failure));
            failed = true;
            return false;
        }
        ++sourceAt;
    }
    return true;
}

bool CDeliveryRun::TakeJob(CCopyJob& job)
{
    const std::size_t n = std::min<std::size_t>(runCopySize, recipients - done);
    if (!FetchRecipients(n, batch))
        return false;
    job.number = static_cast<int>(done / runCopySize) + 1;
    job.log = StartLine();
    job.copy.first = done;
    job.copy.row = personalized ? static_cast<int>(done) : -1;
    if (personalized)
        job.copy.recipient = batch.front();
    MakeEnvelope(job, n);
    done += n;
    if (job.envelope.empty())
        return true;
    if (progress)
        progress->SetCopy(job.number, static_cast<int>((recipients + runCopySize - 1) / runCopySize));
    ++copies;
    FillCopy(job.copy);
    return true;
}

void CDeliveryRun::MakeEnvelope(CCopyJob& job, std::size_t n)
{
    auto taken = [&](const std::string& address) { return settings.taken && settings.taken(job.number, address); };
    for (std::size_t i = 0; i < n; ++i) {
        if (taken(batch[i].address)) {
            Advance(kRecipientUnits);
            continue;
        }
        job.envelope.push_back(std::move(batch[i].address));
        job.endsRecipient.push_back(true);
        for (const std::string& extra : extraRecipients) {
            if (taken(extra))
                continue;
            job.endsRecipient.back() = false;
            job.envelope.push_back(extra);
            job.endsRecipient.push_back(true);
        }
    }
    if (job.envelope.empty() && !parts.Personal())
        Advance(sharedPartsSize);
}

void CDeliveryRun::FillCopy(CCopy& copy) const
{
    copy.text = message.body;
    copy.attachments = message.attachments;
    if (personalized) {
        const std::vector<std::string>& header = source->Header();
        SubstituteFieldsText(header, &copy.recipient.row, copy.text);
        // Attachment paths named after table columns are this recipient's files.
        for (std::string& path : copy.attachments)
            SubstituteFields(header, &copy.recipient.row, path);
    }
}

bool CDeliveryRun::PartsOf(CCopyJob& job, std::string& path, bool& required)
{
    if (parts.Empty()) {
        path.clear();
        required = false;
        return true;
    }
    if (!parts.Personal()) {
        path = parts.Path();
        required = sharedPartsSize != 0;
        return true;
    }
    if (laneParts.size() <= job.lane)
        laneParts.resize(job.lane + 1);
    std::unique_ptr<CLaneParts>& own = laneParts[job.lane];
    if (!own) {
        own = std::make_unique<CLaneParts>(message, ui, platform);
        own->parts.Open();
    }
    std::string failure = own->parts.Failure();
    if (failure.empty())
        failure = own->parts.Encode(job.copy.attachments);
    job.log += own->TakeLog();
    if (!failure.empty()) {
        job.outcome.failure = CFailure::Final(failure);
        return false;
    }
    path = own->parts.Path();
    required = true;
    return true;
}

void CDeliveryRun::CopyEnded(CCopyJob& job)
{
    const CCopyOutcome& outcome = job.outcome;
    Log(job.log);
    if (std::string failure; settings.record && !settings.record->CopyEnded(job, failure) && !failed) {
        Fail(CFailure::Final(failure));
        failed = true;
    }
    copyEnded = true;
    if (ScheduleRetry(job)) {
        if (ended && job.lane < ended->size())
            (*ended)[job.lane] = nullptr;
        return;
    }
    switch (outcome.end) {
    case CCopyOutcome::End::Delivered:
    case CCopyOutcome::End::Discarded:
        // A refused recipient: the last such text stands, unless the run has failed already.
        if (!failed && !outcome.failure.Empty())
            Fail(outcome.failure);
        if (outcome.end == CCopyOutcome::End::Discarded && !parts.Personal())
            Advance(sharedPartsSize);
        break;
    case CCopyOutcome::End::Abandoned:
    case CCopyOutcome::End::Failed:
        if (outcome.end == CCopyOutcome::End::Abandoned && cancelFlag)
            break;
        // The first failure is the run's; copies under way elsewhere end as they may.
        if (!failed && !outcome.failure.Empty())
            Fail(outcome.failure);
        failed = true;
        break;
    }
    if (ended && job.lane < ended->size())
        (*ended)[job.lane] = nullptr;
}

namespace {

// 30 s, then four times as long each time, at most 30 min.
CSendingLedger::Millis RetryPause(int attempt)
{
    CSendingLedger::Millis pause = 30'000;
    for (int i = 0; i < attempt && pause < 30 * 60'000; ++i)
        pause *= 4;
    return std::min<CSendingLedger::Millis>(pause, 30 * 60'000);
}

}  // namespace

bool CDeliveryRun::ScheduleRetry(const CCopyJob& job)
{
    const CCopyOutcome& outcome = job.outcome;
    if (settings.retries <= 0 || failed || cancelFlag)
        return false;
    if (outcome.end == CCopyOutcome::End::Failed && !MaySendAgain(outcome.fateUnknown, settings.resendUnknown)) {
        // The server may have taken it: it is not tried again, and its connection is gone. The
        // other copies go on over a new one; the run's end says it failed.
        stale[job.lane] = true;
        if (unknownFailure.Empty())
            unknownFailure = outcome.failure;
        return true;
    }
    if (job.attempt >= settings.retries)
        return false;
    if (outcome.end == CCopyOutcome::End::Failed) {
        if (!outcome.failure.temporary)
            return false;
        // A 421 closes the connection, and one that stopped answering is out of step.
        if (outcome.failure.code == 0 || outcome.failure.code == 421)
            stale[job.lane] = true;
        Requeue(job, job.envelope, job.endsRecipient);
        return true;
    }
    if (outcome.end != CCopyOutcome::End::Delivered && outcome.end != CCopyOutcome::End::Discarded)
        return false;
    // Recipients refused for now are tried again alone, each in a job of its own that names its
    // place in the run (the record's list of refused recipients); the others had their answer.
    // A personalized copy's addresses belong to its one recipient and travel together.
    std::vector<std::string> together;
    std::size_t first = job.copy.first;
    bool any = false;
    for (std::size_t i = 0; i < outcome.replies.size() && i < job.envelope.size(); ++i) {
        const bool refusedForNow = !outcome.replies[i].empty() && outcome.replies[i][0] == '4';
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
        return false;
    if (!together.empty()) {
        std::vector<bool> ends(together.size(), false);
        ends.back() = true;
        Requeue(job, std::move(together), std::move(ends));
    }
    // A recipient refused for good stands as the run's failure, as without retries.
    if (!outcome.finalRefusal.Empty())
        Fail(outcome.finalRefusal);
    return true;
}

void CDeliveryRun::Requeue(const CCopyJob& job, std::vector<std::string> envelope, std::vector<bool> endsRecipient)
{
    if (!job.outcome.failure.Empty())
        waitingFailure = job.outcome.failure;
    auto again = std::make_unique<CCopyJob>();
    again->number = job.number;
    again->copy = job.copy;
    again->envelope = std::move(envelope);
    again->endsRecipient = std::move(endsRecipient);
    again->attempt = job.attempt + 1;
    const Millis due = Now() + RetryPause(job.attempt);
    const auto at = std::upper_bound(retries.begin(), retries.end(), due,
                                     [](Millis value, const CRetry& retry) { return value < retry.due; });
    retries.insert(at, CRetry{due, std::move(again)});
    if (logFile)
        Log(FillText(kTextRetryAt, std::to_string(job.number), platform.LocalTimeText(static_cast<std::time_t>(due / 1000))) +
            "\r\n");
}

std::unique_ptr<CCopyJob> CDeliveryRun::TakeRetry(std::size_t lane)
{
    std::unique_ptr<CCopyJob> job = std::move(retries.front().job);
    retries.erase(retries.begin());
    job->lane = lane;
    job->log = StartLine();
    if (progress)
        progress->SetCopy(job->number, static_cast<int>((recipients + runCopySize - 1) / runCopySize));
    return job;
}

void CDeliveryRun::Prepare(bool composing)
{
    source = RecipientsOf(message);
    // Others may have read the source before the run (the journal's fingerprint): the first
    // copy seeks.
    sourceAt = static_cast<std::size_t>(-1);
    personalized = source->Personalized();
    recipients = source->Count();
    // A copy of no recipients would never end the loop.
    runCopySize = personalized ? 1 : std::max(settings.copySize, 1);

    std::uint64_t progressTotal = kRecipientUnits * recipients;
    if (message.signer) {
        // A mail system that composes its copies itself would send them unsigned.
        if (composing) {
            Fail(CFailure::Final(LoadText(kTextDkimNoMailSystem)));
            failed = true;
        } else if (const std::string notice = message.signer->Notice(message.from); !notice.empty()) {
            Log(notice);
        }
    }
    // An HTML or Markdown body is rendered once, its images read, whoever composes the copies:
    // one that cannot be read ends the run before any copy goes out.
    if (!failed) {
        if (const std::string bodyFailure = PrepareBody(message); !bodyFailure.empty()) {
            Fail(CFailure::Final(bodyFailure));
            failed = true;
        }
    }
    if (!composing) {
        if (personalized) {
            std::vector<std::string> names;
            AddRecipients(message.cc, names, extraRecipients, settings.discardDuplicates);
            AddRecipients(message.bcc, names, extraRecipients, settings.discardDuplicates);
        }
        parts.Open();
        if (failed) {
            // The body's failure stands.
        } else if (!parts.Failure().empty()) {
            Fail(CFailure::Final(parts.Failure()));
            failed = true;
        } else if (!parts.Empty() && !parts.Personal()) {
            const std::string encodeError = parts.Encode(message.attachments);
            if (!encodeError.empty()) {
                Fail(CFailure::Final(encodeError));
                failed = true;
            }
            sharedPartsSize = parts.Size();
            const std::uint64_t copyCount = (recipients + runCopySize - 1) / runCopySize;
            progressTotal += sharedPartsSize * copyCount;
        }
    }
    if (progressFactory)
        progress = progressFactory(&progress, progressTotal, &cancelFlag, kTextSendingMessage);
}

bool CDeliveryRun::SignHead(const CCopy& copy, CComposedHead& head, const std::string* partsPath, std::string& failure)
{
    if (!message.signer)
        return true;
    std::string path;
    if (partsPath) {
        path = *partsPath;
    } else if (!parts.Empty()) {
        if (parts.Personal()) {
            failure = parts.Encode(copy.attachments);
            if (!failure.empty())
                return false;
            copyPartsEncoded = true;
        }
        path = parts.Path();
    }
    // Without a row or files of its own, every copy's body is the first one's: hashed once.
    const bool sharedBody = !personalized && !parts.Personal();
    return SignCopy(message, head, path, failure, sharedBody ? &sharedBodyHash : nullptr);
}

bool CDeliveryRun::StreamParts(const CCopy& copy, bool& sending, const std::function<bool(std::string_view)>& write)
{
    if (parts.Personal() && !std::exchange(copyPartsEncoded, false)) {
        const std::string encodeError = parts.Encode(copy.attachments);
        if (!encodeError.empty()) {
            Fail(CFailure::Final(encodeError));
            return true;
        }
    }
    if (!sending)
        return false;
    CPartsReader reader;
    std::string unread;
    if (!reader.Open(parts.Path(), parts.Personal() || sharedPartsSize != 0, unread)) {
        Fail(CFailure::Final(unread));
        return true;
    }
    for (;;) {
        std::string_view chunk;
        if (!reader.Next(chunk, unread)) {
            Fail(CFailure::Final(unread));
            return true;
        }
        if (chunk.empty())
            return false;
        if (!write(chunk)) {
            sending = false;
            return false;
        }
        Advance(chunk.size());
        if (cancelFlag)
            return true;
    }
}

void CDeliveryRun::Finish()
{
    if (cancelFlag) {
        if (!failed)
            Fail(CFailure::Final(LoadText(kTextTransmissionCanceled)));
    } else if (progress) {
        progress->Close();
        progress = nullptr;
    }
    LogRunEnded();
}

void CDeliveryRun::Advance(std::uint64_t units)
{
    progressValue += units;
    if (progress)
        progress->SetProgress(progressValue);
}

void CDeliveryRun::Log(std::string_view text)
{
    if (logFile)
        std::fwrite(text.data(), 1, text.size(), logFile);
}

std::string CDeliveryRun::StartLine() const
{
    if (!logFile)
        return {};
    const std::time_t now = platform.Now();
    return LoadText(kTextLogMessageStarted) + platform.LocalDateText(now) + " " + platform.LocalTimeText(now) + "\r\n";
}

void CDeliveryRun::LogRunEnded()
{
    if (!logFile)
        return;
    const std::time_t now = platform.Now();
    const std::string endLine = cancelFlag           ? LoadText(kTextLogCanceledAt)
                                : !errorText.empty() ? errorText + "\r\n"
                                                     : LoadText(kTextLogSentAt);
    // The count goes in by substitution: a replaced string table must not act as a format.
    std::string total = LoadText(kTextLogTotalBytes);
    ReplaceAll(total, "%ld", std::to_string(commandBytes + dataBytes));
    Log(endLine + platform.LocalDateText(now) + " " + platform.LocalTimeText(now) + total);
}
