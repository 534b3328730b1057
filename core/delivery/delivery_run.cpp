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
// A destination's answer for a recipient, in its own words: it gives no reply.
constexpr const char* kTaken = "taken by the destination";
constexpr const char* kRefused = "refused by the destination";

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
            // A resume leaves out the recipients a delivered copy took, and those refused for good.
            job.outcome.recipients.push_back(accepted ? COutcome::Taken(kTaken) : CFailure::Final(kRefused));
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
      queue(message, this->settings),
      retries(platform, this->settings.retries, this->settings.resendUnknown),
      pacing(this->settings, platform, cancelFlag, [this] { return failed; }),
      parts(message, logFile, ui, platform)
{
    pacing.SetDisplay(
        [this](const std::string& text) {
            if (progress)
                progress->SetWaiting(text);
        },
        [this] {
            if (progress)   // lets the window's events run, and with them Cancel
                progress->SetProgress(progressValue);
        });
    retries.OnQueued([this](const CCopyJob& job, CRetryQueue::Millis due) {
        if (this->logFile)
            Log(FillText(kTextRetryAt, std::to_string(job.number),
                         this->platform.LocalTimeText(static_cast<std::time_t>(due / 1000))) +
                "\r\n");
    });
}

CDeliveryRun::~CDeliveryRun() = default;

int CDeliveryRun::Run(CDestination& destination)
{
    CDestinationLane lane(destination);
    return Run({&lane}, [] { return false; });
}

int CDeliveryRun::Run(const std::vector<CLane*>& all, const std::function<bool()>& wait)
{
    Prepare(!all.empty() && all.front()->ComposesCopies());
    CRunLanes running(all, settings.retries > 0 || settings.ledger);
    running.OnReopenFailed([this](const CFailure& why) { return ReopenFailed(why); });
    const std::function<bool()> waitOnce = [&] {
        if (!wait()) {
            // Nothing waits any more, yet copies are under way: they can never end.
            failed = true;
            return false;
        }
        running.Reap();
        return true;
    };
    lanes = &running;
    while (!failed && !cancelFlag && Turn(running, waitOnce)) {
    }
    while (running.Busy() && waitOnce()) {
    }
    lanes = nullptr;
    // A new connection's dialogue writes the session's text, which is the run's: the run's own
    // failure is what it ends with.
    errorText = failure.text;
    FailUnfinished();
    Finish();
    return errorText.empty() ? 1 : 0;
}

bool CDeliveryRun::Turn(CRunLanes& running, const std::function<bool()>& waitOnce)
{
    const Work work = NextWork();
    if (work == Work::None)
        return running.Busy() && waitOnce();
    if (work == Work::Later) {
        // Only retries are left, none due yet; copies under way go on meanwhile.
        if (!pacing.WaitUntil(retries.NextDue(), true))
            return false;
        running.Reap();
        return true;
    }
    if (work == Work::Fresh && pacing.PauseDue(queue.Made()) && !PauseRun(running, waitOnce))
        return false;
    const std::size_t lane = running.Free();
    if (lane == CRunLanes::kNoLane) {
        if (failed)
            return false;
        if (running.Exhausted()) {
            Stop(running.OpenFailure());
            return false;
        }
        // A retry that lost its connection moved on: nothing is left to wait for here.
        return (!running.Busy() && !running.Opening()) || waitOnce();
    }
    if (!Fill(running, lane, work))
        return false;
    if (retries.Holding()) {
        running.MarkIdleStale();
        return true;
    }
    if (running.Slot(lane)) {
        running.Start(*this, lane);
        running.Reap();
    }
    return true;
}

bool CDeliveryRun::PauseRun(CRunLanes& running, const std::function<bool()>& waitOnce)
{
    // Every lane rests during a pause, as one connection would.
    while (running.Busy() && waitOnce()) {
    }
    return !failed && !cancelFlag && pacing.Pause(queue.Made());
}

CDeliveryRun::Work CDeliveryRun::NextWork()
{
    if (retries.Holding())
        return Work::Held;
    if (retries.Due())
        return Work::Retry;
    // Copies taken before count as done.
    const auto passed = [this](std::size_t n) {
        Advance(kRecipientUnits * n + (parts.Personal() ? 0 : sharedPartsSize));
    };
    if (queue.NextDue(passed))
        return Work::Fresh;
    return retries.Empty() ? Work::None : Work::Later;
}

bool CDeliveryRun::Fill(CRunLanes& running, std::size_t lane, Work work)
{
    std::unique_ptr<CCopyJob>& slot = running.Slot(lane);
    if (work == Work::Fresh)
        return StartJob(slot, lane);
    slot = work == Work::Held ? retries.TakeHeld() : retries.TakeFirst(lane);
    slot->lane = lane;
    if (work == Work::Retry) {
        slot->log = StartLine();
        SetCopyShown(slot->number);
    }
    if (HandOver(slot) != Handed::Stop)
        return true;
    slot.reset();   // not handed over: the journal still has it waiting, for a resume
    return false;
}

bool CDeliveryRun::StartJob(std::unique_ptr<CCopyJob>& slot, std::size_t lane)
{
    slot = std::make_unique<CCopyJob>();
    slot->lane = lane;
    CFailure why;
    if (!queue.Take(*slot, why, [this] { Advance(kRecipientUnits); })) {
        slot.reset();
        Stop(std::move(why));
        return false;
    }
    slot->log = StartLine();
    if (slot->envelope.empty()) {
        // Everybody had it from an earlier run.
        if (!parts.Personal())
            Advance(sharedPartsSize);
        slot.reset();
        return true;
    }
    SetCopyShown(slot->number);
    if (HandOver(slot) != Handed::Stop)
        return true;
    slot.reset();
    return false;
}

CDeliveryRun::Handed CDeliveryRun::HandOver(std::unique_ptr<CCopyJob>& slot)
{
    const int recipients = static_cast<int>(slot->envelope.size());
    CFailure tooLong;
    switch (pacing.AwaitSlot(recipients, tooLong)) {
    case CRunPacing::Slot::Go:
        break;
    case CRunPacing::Slot::TooLong:
        Stop(std::move(tooLong));
        return Handed::Stop;
    case CRunPacing::Slot::Stop:
        return Handed::Stop;
    case CRunPacing::Slot::Held:
        // Not handed over: it goes once a lane has a new connection.
        slot->log = StartLine();
        retries.Hold(std::move(slot));
        return Handed::Held;
    }
    if (!Handing(*slot))
        return Handed::Stop;
    pacing.Record(recipients);
    return Handed::Yes;
}

CRunLanes::AfterFailure CDeliveryRun::ReopenFailed(const CFailure& why)
{
    switch (retries.ChargeDue()) {
    case CRetryQueue::Charge::NoneDue:
        return CRunLanes::AfterFailure::GiveUp;
    case CRetryQueue::Charge::Requeued:
        return CRunLanes::AfterFailure::Keep;
    case CRetryQueue::Charge::NoAttemptsLeft:
        break;
    }
    Stop(why.Empty() ? CFailure::Lost(LoadText(kTextCannotConnect)) : why);
    return CRunLanes::AfterFailure::Stop;
}

void CDeliveryRun::FailUnfinished()
{
    if (cancelFlag)
        return;
    // Copies still waiting for a retry were not delivered, whatever else ended the run.
    if (!retries.Empty() && errorText.empty()) {
        const CFailure& waiting = retries.WaitingFailure();
        Fail(waiting.Empty() ? CFailure::Lost(LoadText(kTextCannotConnect)) : waiting);
    }
    // A copy held back as of unknown fate was not delivered for sure either; with nothing else
    // left, a later run has nothing to send: trying again would not help.
    if (!retries.UnknownFailure().Empty() && errorText.empty()) {
        CFailure unknown = retries.UnknownFailure();
        unknown.temporary = false;
        Fail(unknown);
    }
}

void CDeliveryRun::SetCopyShown(int number)
{
    if (progress)
        progress->SetCopy(number, queue.CopyCount());
}

bool CDeliveryRun::Handing(const CCopyJob& job)
{
    std::string text;
    if (!settings.record || settings.record->CopyHanding(job, text))
        return true;
    Stop(CFailure::Final(text));
    return false;
}

void CDeliveryRun::Stop(CFailure why)
{
    Fail(std::move(why));
    failed = true;
}

void CDeliveryRun::Fail(CFailure why)
{
    failure = std::move(why);
    errorText = failure.text;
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
    if (std::string text; settings.record && !settings.record->CopyEnded(job, text) && !failed)
        Stop(CFailure::Final(text));
    pacing.CopyEnded();
    if (!ScheduleRetry(job)) {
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
    }
    if (lanes)
        lanes->Ended(job.lane);
}

bool CDeliveryRun::ScheduleRetry(const CCopyJob& job)
{
    if (failed || cancelFlag)
        return false;
    bool stale = false;
    const CRetryQueue::Verdict verdict = retries.Schedule(job, queue.Personalized(), stale);
    if (stale && lanes)
        lanes->MarkStale(job.lane);
    // A recipient refused for good stands as the run's failure, as without retries.
    if (verdict == CRetryQueue::Verdict::Recipients && !job.outcome.finalRefusal.Empty())
        Fail(job.outcome.finalRefusal);
    return verdict != CRetryQueue::Verdict::Ended;
}

void CDeliveryRun::Prepare(bool composing)
{
    queue.Open(!composing);
    const std::size_t recipients = queue.Recipients();
    std::uint64_t progressTotal = kRecipientUnits * recipients;
    if (message.signer) {
        // A mail system that composes its copies itself would send them unsigned.
        if (composing)
            Stop(CFailure::Final(LoadText(kTextDkimNoMailSystem)));
        else if (const std::string notice = message.signer->Notice(message.from); !notice.empty())
            Log(notice);
    }
    // An HTML or Markdown body is rendered once, its images read, whoever composes the copies:
    // one that cannot be read ends the run before any copy goes out.
    if (!failed) {
        if (const std::string bodyFailure = PrepareBody(message); !bodyFailure.empty())
            Stop(CFailure::Final(bodyFailure));
    }
    if (!composing) {
        parts.Open();
        if (failed) {
            // The body's failure stands.
        } else if (!parts.Failure().empty()) {
            Stop(CFailure::Final(parts.Failure()));
        } else if (!parts.Empty() && !parts.Personal()) {
            const std::string encodeError = parts.Encode(message.attachments);
            if (!encodeError.empty())
                Stop(CFailure::Final(encodeError));
            sharedPartsSize = parts.Size();
            progressTotal += sharedPartsSize * static_cast<std::uint64_t>(queue.CopyCount());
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
    const bool sharedBody = !queue.Personalized() && !parts.Personal();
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
            Fail(CFailure::Canceled(LoadText(kTextTransmissionCanceled)));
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
