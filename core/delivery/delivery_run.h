// delivery/delivery_run.h: one send run, whatever carries its copies.
//
// The run owns everything but the protocol: the batches of copySize recipients (one in a
// personalized run), read from the message's recipients as each copy is made (a table file is
// never held whole: recipient_stream.h), each copy's text and attachment paths filled in from
// its row, the attachment parts encoded once or per copy, the pauses, the progress (10240 units
// a recipient, one an attachment byte), Cancel, the log lines and byte counts, and the failure
// text.
//
// Its copies travel over lanes: connections that carry a copy without blocking, side by side on
// one poll loop (an SMTP session, smtp_lane.h), or a destination that takes a copy at once (the
// local mail system, a preview folder), carried by a lane of its own. Each copy goes to the next
// free lane, whole: the record hears it is being handed over (before its first command, since a
// pipelined MAIL carries DATA in the same write), the lane carries it, and CopyEnded hears how it
// ended. Pauses wait for every lane to be free; Cancel and the first failure let the copies under
// way end and start no more. A copy's log lines are written together when it ends, in the order
// copies end (a destination's as it goes). Any step can end the run; why is its Failure(), whose
// text is errorText.
//
// However a copy travels, its end goes through CopyEnded, the one place where its outcome is
// known: each recipient's reply, the reply to its end of data, or that its fate is unknown.
//
// A provider's limits (sending_limits.h) hold for the run as a whole: before a copy is handed
// over the run asks the ledger, and while it waits no lane starts a copy. With retries, a copy
// refused for now goes into a queue ordered by when it is due; a free lane takes a due retry
// first, then the next new copy. Every wait for the clock goes through WaitUntil.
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
#include "delivery/progress.h"

class CDeliveryRun;
class CPollLoop;
class CSendingLedger;

// The RCPT command for `address`, as sent and as logged, whatever carries the copy.
std::string RcptLine(std::string_view address);

// The one rule for a copy whose fate is unknown (its end of data went out and no answer came, or
// a crash cut its record short): the server may have taken it, so neither a retry within its run
// nor a resumed run sends it again, unless the user asked for that (--resend-unknown).
inline bool MaySendAgain(bool fateUnknown, bool resendUnknown) { return !fateUnknown || resendUnknown; }

// One copy: where its recipients start in the run, the table row it is personalized for (-1
// when it is not) and that recipient with its row, and its body and attachment paths with the
// row filled in.
struct CCopy {
    std::size_t first = 0;
    int row = -1;
    CRecipient recipient;
    std::string text;
    std::vector<std::string> attachments;
};

// What became of a copy, as far as the server said.
struct CCopyOutcome {
    enum class End {
        Delivered,   // the end of data was accepted
        Discarded,   // no recipient was accepted: nothing was sent for it
        Failed,      // a refusal or a lost connection: the run ends
        Abandoned,   // cut off before its end of data (Cancel, or parts that could not be read)
    };
    End end = End::Delivered;
    std::vector<std::string> replies;   // each RCPT's reply, in envelope order ("" when none came)
    std::string dataReply;              // the reply to the end of data, when one came
    bool fateUnknown = false;           // the end of data went out and no reply came back
    CFailure failure;                   // the copy's last refusal or failure
    CFailure finalRefusal;              // the last recipient refused for good (5xx), when retries are on
};

// One copy of a run as it travels: the copy, its envelope (each recipient followed, in a
// personalized run, by the Cc and Bcc addresses), and for a lane its log lines and outcome.
struct CCopyJob {
    int number = 0;                      // the copy's place in the run, from 1, whatever is left out
    CCopy copy;
    std::vector<std::string> envelope;
    std::vector<bool> endsRecipient;     // envelope entries after which one of the run's recipients is done
    std::size_t lane = 0;
    int attempt = 0;                     // 0 the first time the copy goes, then one more for each retry
    std::string log;                     // written when the copy ends
    CCopyOutcome outcome;
};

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

// A connection that carries one copy at a time without blocking, on a poll loop it shares with
// other lanes.
class CLane {
public:
    virtual ~CLane() = default;
    // As CDestination's.
    virtual bool ComposesCopies() const { return false; }
    // Starts carrying `job`; the lane ends it with run.CopyEnded(job), from inside the loop or,
    // when it carries a copy at once, before this call returns.
    virtual void StartCopy(CDeliveryRun& run, CCopyJob& job) = 0;

    // Whether a copy can start now. A run that retries opens a new connection where the server
    // closed the old one (a 421) or stopped answering, and a run with limits after a long wait;
    // no other run ever asks.
    enum class Connection { Open, Opening, Closed };
    virtual Connection State() const { return Connection::Open; }
    // Drops what is left of the connection and starts a new one, which the run's loop carries on.
    virtual void Reopen() {}
    // Why the last opening failed.
    virtual CFailure OpenFailure() const { return {}; }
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

// A record kept of the run as it goes (the journal). Either call returning false stops the run
// before its next copy, with `failure` as its text: a copy that cannot be recorded is not sent.
class CRunRecord {
public:
    virtual ~CRunRecord() = default;
    // The copy is about to be handed over: from here until it ends, a crash leaves its fate unknown.
    virtual bool CopyHanding(const CCopyJob& job, std::string& failure) = 0;
    // The copy ended: job.outcome says how.
    virtual bool CopyEnded(const CCopyJob& job, std::string& failure) = 0;
};

// What a run does, set where the run is put together and owned by the run.
struct CRunSettings {
    int copySize = 25;
    int discardDuplicates = 1;
    int pauseEvery = 0;
    int pauseMillis = 0;
    std::function<void(int millis)> pause;
    CRunRecord* record = nullptr;
    // Copies left out by number (taken in an earlier run): their recipients count as done.
    std::function<bool(int number)> skip;
    int limit = 0;   // only copies numbered up to this (0: every copy)
    // Addresses of a copy that an earlier run settled (delivered, or refused for good): the copy
    // goes to the others alone, and a copy left with nobody counts as done.
    std::function<bool(int number, const std::string& address)> taken;
    // Without `pause`, pauses run this loop (its events callback keeps the window alive) and
    // end early on Cancel; without either, they sleep.
    CPollLoop* loop = nullptr;
    // How many connections an SMTP run carries its copies over (1 to kMaxConnections).
    int connections = 1;
    // A provider's limits (sending_limits.h), already told of the hand-overs of earlier runs:
    // asked before every copy is handed over and told of each one. Null: no limits.
    CSendingLedger* ledger = nullptr;
    // The longest wait for the ledger the run takes, in milliseconds; a longer one ends the run at
    // once with a temporary failure saying when it may go on. Negative: any wait (the window).
    std::int64_t longestWait = -1;
    // How often a copy refused with a 4xx, or lost with its connection, is tried again after
    // growing pauses, on a new connection where the old one closed; 0: the first such failure
    // ends the run. A copy whose fate is unknown is held back (MaySendAgain) and the others go
    // on; the run then fails with its lost connection, as one that nothing is owed to.
    int retries = 0;
    bool resendUnknown = false;   // the user asked for copies of unknown fate to go again
    // Where the run waits for a moment of the platform's clock (a sending limit, a retry's pause);
    // false when Cancel ended the wait. It may return early: the run asks again. Unset: the
    // loop's Pause (or a sleep) until the clock gets there, ended early by Cancel, and for a
    // retry by a copy ending.
    std::function<bool(std::int64_t until)> waitUntil;
};

// The one wait for a provider's limits (sending_limits.h), before a run's first connection and
// before each copy: until `ledger` lets a copy to `recipients` recipients go, by `platform`'s
// clock. `waitUntil` waits for a moment (false when Cancel ended it; it may return early, and the
// ledger is asked again); `showWaiting` hears why and until when, and "" once the copy may go.
// TooLong, with `tooLong` saying until when, for a wait beyond `longestWait` (negative: any wait).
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
    std::string& ErrorText() { return errorText; }
    // Every failure of the run is set here: its text becomes errorText.
    void Fail(CFailure why);
    // The run's failure: the last one set, or a final one holding a text written straight into
    // errorText; empty when errorText is.
    CFailure Failure() const;
    void Log(std::string_view text);
    void CountCommand(std::uint64_t bytes) { commandBytes += bytes; }
    void CountData(std::uint64_t bytes) { dataBytes += bytes; }
    void Advance(std::uint64_t units);
    bool Cancelled() const { return cancelFlag != 0; }
    // A copy refused for now may be tried again: a lane leaves its connection fit for the next.
    bool Retrying() const { return settings.retries > 0; }
    int CopySize() const { return runCopySize; }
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
    // The copy's text and attachment paths, with its row filled in.
    void FillCopy(CCopy& copy) const;
    // The next `n` recipients, from recipient `done` on; false (the run failed) when they
    // cannot be read.
    bool FetchRecipients(std::size_t n, std::vector<CRecipient>& batch);
    // The next copy's recipients for a lane, its start line in its log; false as FetchRecipients.
    bool TakeJob(CCopyJob& job);
    // The envelope of the copy numbered job.number from the `n` recipients fetched: each followed
    // in a personalized run by the Cc and Bcc, without the addresses taken before. Recipients
    // left out count as done.
    void MakeEnvelope(CCopyJob& job, std::size_t n);
    // The next copy's job in `slot`, handed over to the record, for `lane`; false when the run
    // stops. An empty slot after true: the copy had nobody left to go to.
    bool StartJob(std::unique_ptr<CCopyJob>& slot, std::size_t lane);
    // Passes over the copies left out (skip) and says whether another copy is due (limit).
    bool NextCopyDue();
    // The record's view of a copy about to be handed over; false stops the run.
    bool Handing(const CCopyJob& job);
    std::string StartLine() const;
    bool PauseDue() const;
    // The pause between copies; false when Cancel ended it.
    bool Pause();
    void Finish();
    void LogRunEnded();

    using Millis = std::int64_t;
    Millis Now() const { return platform.NowMilliseconds(); }
    // What a free lane does next: a retry that is due first, then the next new copy.
    enum class Work { None, Held, Retry, Fresh, Later };
    Work NextWork(Millis& due);
    // A free lane whose connection can carry a copy now, kNoLane when none can: a closed or stale
    // one is opened again meanwhile (retries, limits).
    static constexpr std::size_t kNoLane = static_cast<std::size_t>(-1);
    std::size_t FreeLane(const std::vector<CLane*>& lanes, const std::vector<std::unique_ptr<CCopyJob>>& jobs);
    // The lane's new connection failed: the retry waiting for it loses an attempt, or with none
    // waiting the lane is given up.
    void OpenFailed(CLane& lane, std::size_t index);
    // Waits for the ledger's slot, then hands the copy over to the record and counts it in the
    // ledger; false when the run stops instead (Cancel, a wait longer than allowed, the record).
    bool HandOver(const CCopyJob& job);
    bool AwaitSlot(const CCopyJob& job);
    // After a long wait for the ledger the copy is held, not handed over, until a lane has a
    // new connection; true when `slot` was held.
    bool Hold(std::unique_ptr<CCopyJob>& slot);
    static constexpr Millis kLongWait = 2 * 60'000;
    // The one place the run waits for the clock; false on Cancel. `wakeOnEnd`: a copy ending
    // frees a lane, which may have work before then.
    bool WaitUntil(Millis until, bool wakeOnEnd);
    // With retries on: schedules what of an ended copy a temporary refusal or a lost connection
    // kept from its recipients; true when that is all the run needs to know of it.
    bool ScheduleRetry(const CCopyJob& job);
    void Requeue(const CCopyJob& job, std::vector<std::string> envelope, std::vector<bool> endsRecipient);
    std::unique_ptr<CCopyJob> TakeRetry(std::size_t lane);

    CMailMessage& message;
    const CRunSettings settings;
    std::string& errorText;
    std::FILE* logFile;
    const CPlatform& platform;
    const CProgressFactory progressFactory;
    CUserInterface& ui;
    CAttachmentParts parts;

    struct CLaneParts;   // a lane's own parts file for personalized attachments
    std::vector<std::unique_ptr<CLaneParts>> laneParts;

    std::shared_ptr<CRecipientSource> source;   // the run's recipients, read as copies are made
    std::size_t sourceAt = 0;                     // the recipient the source gives next
    std::vector<CRecipient> batch;                // the recipients of the copy being made
    bool personalized = false;
    int runCopySize = 1;
    std::size_t recipients = 0;
    std::vector<std::string> extraRecipients;   // Cc and Bcc of a personalized run
    std::uint64_t sharedPartsSize = 0;          // parts encoded once for every copy
    bool copyPartsEncoded = false;              // SignHead encoded the copy's own parts already
    std::string sharedBodyHash;                 // a signed run's, when every copy has the same body

    int cancelFlag = 0;
    CProgress* progress = nullptr;
    std::uint64_t progressValue = 0;
    std::size_t done = 0;
    int copies = 0;
    int pausedAt = 0;   // the copy count of the last pause
    std::vector<CCopyJob*>* ended = nullptr;   // the lanes' copies under way, while lanes run
    bool failed = false;
    CFailure failure;
    std::uint64_t commandBytes = 0;
    std::uint64_t dataBytes = 0;

    struct CRetry {
        Millis due;
        std::unique_ptr<CCopyJob> job;
    };
    std::vector<CRetry> retries;     // copies waiting for another attempt, the first due first
    CFailure waitingFailure;         // why the last of them waits
    std::vector<bool> stale;         // lanes whose connection must be opened again before a copy
    std::vector<bool> reopening;     // lanes opening a new connection
    std::vector<bool> givenUp;       // lanes whose new connection failed with no retry waiting
    bool reopened = false;           // a session's connect dialogue may have written errorText
    bool copyEnded = false;          // a lane freed since the run began waiting
    bool waitedLong = false;         // the last wait for the ledger ran past kLongWait
    std::unique_ptr<CCopyJob> held;  // a copy that waited long, for the next lane with a new connection
    CFailure unknownFailure;         // the lost connection of the first copy held back as of unknown fate
};
