// delivery/delivery_run.h: one send run, whatever carries its copies.
//
// The run puts its parts together and owns what they share: the copies in order (copy_queue.h),
// those waiting for another attempt (retry_queue.h), the waits for the clock and a provider's
// limits (run_pacing.h), and the lanes its copies travel over (run_lanes.h). It keeps the
// attachment parts encoded once or per copy, the progress (10240 units a recipient, one an
// attachment byte), Cancel, the log lines and byte counts, and the failure text.
//
// Each copy goes to the next free lane, whole: the record hears it is being handed over (before
// its first command, since a pipelined MAIL carries DATA in the same write), the lane carries it,
// and CopyEnded hears how it ended. Pauses wait for every lane to be free; Cancel and the first
// failure let the copies under way end and start no more. A copy's log lines are written together
// when it ends, in the order copies end (a destination's as it goes). Any step can end the run;
// why is its Failure(), whose text is errorText.
//
// However a copy travels, its end goes through CopyEnded, the one place where its outcome is
// known: each recipient's outcome, and its end of data's (its reply, or that its fate is unknown).
// A free lane takes a copy held through a long wait first, then a retry that is due, then the
// next new copy.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "message/mail_message.h"
#include "mime/copy_composer.h"
#include "platform/platform.h"
#include "platform/user_interface.h"
#include "net/failure.h"
#include "delivery/copy_job.h"
#include "delivery/copy_queue.h"
#include "delivery/progress.h"
#include "delivery/retry_queue.h"
#include "delivery/run_lanes.h"
#include "delivery/run_pacing.h"
#include "delivery/run_settings.h"

class CDeliveryRun;
class CPollLoop;
class CSendingLedger;

// Where copies go one at a time, each handed over before the next starts: for a copy the run
// starts it, adds its recipients one by one (learning which were accepted), then either discards
// it (no one accepted) or ends it, and the destination hands the copy over in its own way.
class CDestination {
public:
    enum class End { Delivered, Failed, Abandoned };

    virtual ~CDestination() = default;
    // A mail system that composes copies itself gets their text and paths; the others get the
    // encoded attachment parts and take a personalized run's Cc and Bcc into every envelope.
    virtual bool ComposesCopies() const { return false; }
    // False ends the run.
    virtual bool StartCopy(CDeliveryRun& run) = 0;
    // Whether the recipient was accepted; a refusal is that recipient's outcome alone.
    virtual bool AddRecipient(CDeliveryRun& run, const std::string& address) = 0;
    // No recipient was accepted. False ends the run.
    virtual bool DiscardCopy(CDeliveryRun& run) = 0;
    // Hands the copy over. Abandoned: it was cut off (Cancel while its data went out, or its
    // parts could not be read), and nobody got it.
    virtual End EndCopy(CDeliveryRun& run, const CCopy& copy) = 0;
};

// A copy's encoded attachment parts, read back in large chunks.
class CPartsReader {
public:
    CPartsReader();
    ~CPartsReader();
    // Opens `path`. A file that cannot be opened is a failure only when parts were encoded into
    // it (`required`); otherwise the copy has no parts.
    bool Open(const std::string& path, bool required, std::string& failure);
    // The next chunk, empty at the end; false with `failure` when the file cannot be read.
    bool Next(std::string_view& chunk, std::string& failure);
    void Close();

private:
    int fd = -1;
    std::string path;
    std::unique_ptr<char[]> buffer;
};

// Builds the header block every copy of `message` carries, naming this program as the mailer,
// and ends the body with CR LF; 0 when the header block cannot be built.
int PrepareMessage(CMailMessage& message, const CPlatform& platform);

class CDeliveryRun {
public:
    static constexpr std::uint64_t kRecipientUnits = 10240;   // of progress, for each recipient

    CDeliveryRun(CMailMessage& message, CRunSettings settings, std::string& errorText, std::FILE* logFile,
                 CUserInterface& ui, const CPlatform& platform, CProgressFactory progressFactory);
    ~CDeliveryRun();

    // Delivers every copy over `lanes` (all composing copies alike); `wait` runs one slice of
    // their loop (false when nothing waits). 1 when all went well.
    int Run(const std::vector<CLane*>& lanes, const std::function<bool()>& wait);
    // The same with `destination` as the one lane.
    int Run(CDestination& destination);

    // For destinations.
    CMailMessage& Message() { return message; }
    // Every failure of the run is set here: its text becomes errorText.
    void Fail(CFailure why);
    // The run's failure: the last one set; empty when the run went well.
    const CFailure& Failure() const { return failure; }
    void Log(std::string_view text);
    void CountCommand(std::uint64_t bytes) { commandBytes += bytes; }
    void CountData(std::uint64_t bytes) { dataBytes += bytes; }
    void Advance(std::uint64_t units);
    bool Cancelled() const { return cancelFlag != 0; }
    // A copy refused for now may be tried again: a lane leaves its connection fit for the next.
    bool Retrying() const { return settings.retries > 0; }
    int CopySize() const { return queue.CopySize(); }
    // Streams the copy's attachment parts through `write` while `sending`, advancing the
    // progress; `write` returning false stops the stream and clears `sending`. True when the copy
    // must be abandoned: Cancel during the stream, or parts that could not be had (errorText says
    // which).
    bool StreamParts(const CCopy& copy, bool& sending, const std::function<bool(std::string_view)>& write);
    // Signs `head` when the run signs copies (message.signer), over the parts in `partsPath`
    // (a lane's) or else the run's, encoding a personalized copy's parts now: a signature covers
    // them, so they must be known before the header. False with `failure`: the copy must not go.
    bool SignHead(const CCopy& copy, CComposedHead& head, const std::string* partsPath, std::string& failure);
    // For lanes: encodes a copy's own parts (their log lines join the copy's) and gives the file
    // holding its parts; false with the outcome's failure when they cannot be had.
    bool PartsOf(CCopyJob& job, std::string& path, bool& required);
    // Every copy ends here, whatever carried it.
    void CopyEnded(CCopyJob& job);

private:
    void Prepare(bool composing);
    // The run's failure is set and it stops before its next copy.
    void Stop(CFailure why);

    // One turn of Run's loop: false when the run stops.
    bool Turn(CRunLanes& lanes, const std::function<bool()>& waitOnce);
    // What a free lane does next: a held copy first, then a retry that is due, then the next new copy.
    enum class Work { None, Held, Retry, Fresh, Later };
    Work NextWork();
    // Rests every lane, then pauses; false when the run stops.
    bool PauseRun(CRunLanes& lanes, const std::function<bool()>& waitOnce);
    // Puts the work into `lane`'s slot, handed over; false when the run stops. An empty slot after
    // true: nothing goes (a copy everybody had, or one held for a new connection).
    bool Fill(CRunLanes& lanes, std::size_t lane, Work work);
    // The next new copy for `slot`, handed over to the record; false when the run stops.
    bool StartJob(std::unique_ptr<CCopyJob>& slot, std::size_t lane);
    // Waits for the ledger's slot, then hands the copy over to the record and counts it in the
    // ledger; Held when it waited long and goes on a new connection; false-like Stop when the run stops.
    enum class Handed { Yes, Held, Stop };
    Handed HandOver(std::unique_ptr<CCopyJob>& slot);
    // The record's view of a copy about to be handed over; false stops the run.
    bool Handing(const CCopyJob& job);
    // The lane's new connection failed: the retry waiting for it loses an attempt.
    CRunLanes::AfterFailure ReopenFailed(const CFailure& why);
    // With retries on: what of an ended copy goes again; true when that is all the run needs to
    // know of it.
    bool ScheduleRetry(const CCopyJob& job);
    // The copies left when the loop ends: a retry still waiting, a copy held back.
    void FailUnfinished();
    std::string StartLine() const;
    void SetCopyShown(int number);
    void Finish();
    void LogRunEnded();

    CMailMessage& message;
    const CRunSettings settings;
    std::string& errorText;
    std::FILE* logFile;
    const CPlatform& platform;
    const CProgressFactory progressFactory;
    CUserInterface& ui;

    CCopyQueue queue;
    CRetryQueue retries;
    CRunPacing pacing;
    CRunLanes* lanes = nullptr;   // while the run's loop runs

    CAttachmentParts parts;
    struct CLaneParts;   // a lane's own parts file for personalized attachments
    std::vector<std::unique_ptr<CLaneParts>> laneParts;
    std::uint64_t sharedPartsSize = 0;          // parts encoded once for every copy
    bool copyPartsEncoded = false;              // SignHead encoded the copy's own parts already
    std::string sharedBodyHash;                 // a signed run's, when every copy has the same body

    int cancelFlag = 0;
    CProgress* progress = nullptr;
    std::uint64_t progressValue = 0;
    bool failed = false;
    CFailure failure;
    std::uint64_t commandBytes = 0;
    std::uint64_t dataBytes = 0;
};
