// delivery/journal.h: the journal of a send run, so a broken run can be finished without sending
// anybody a copy twice.
//
// A journal is a JSON Lines file in $XDG_STATE_HOME/quillet/ (~/.local/state/quillet/): a first
// line naming the list file, the message, the recipients and a fingerprint of every file the
// copies are composed from (the message file, the recipient file, the attachments); a line when a
// copy is about to be handed over ("handing"), and one when it has ended, with each recipient's
// reply and the reply to its end of data; a line when a run resumes it; and a last line with the
// outcome. A "handing" line says when the copy went, by the platform's clock in milliseconds since
// the epoch, and to how many envelope recipients: the sending limits count from them, and each
// attempt of a retried copy writes one. Each line goes into the file when it happens (through a
// shared mapping of the file's end, a window that moves on as it fills), so a crash of the
// program loses nothing already recorded and a long run's journal takes no more memory than a
// short one's; a thread of its own syncs the file once a second while lines are waiting, and the
// end syncs it once more. The run writing a journal holds an exclusive flock on it, which the
// kernel drops when the run ends or dies. Texts are stored byte for byte (each byte one
// character). A journal never holds a password.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "message/mail_message.h"
#include "platform/platform.h"
#include "delivery/delivery_run.h"

// One file the copies are composed from, and its SHA-256 ("" when it could not be read); for the
// message file, of the definition it holds (what a run sends), not of its bytes.
class CSendingLedger;

struct CJournalSource {
    std::string path;
    std::string sha256;
    bool definition = false;   // the message file: `sha256` is of its definition
};

struct CJournalHeader {
    std::string listPath;
    std::string messageName;
    std::string recipients;       // as given
    std::string recipientsFile;   // the recipient file's absolute path, when `recipients` names one
    int copySize = 0;
    std::vector<CJournalSource> sources;
    // The SMTP server the run's copies go to ("host:port"), whose limits count them; empty for
    // the local mail system.
    std::string server;
    // The message's From address: a bounce that quotes it answers this run (bounces/sent_index.h).
    // Empty in journals written before it was kept.
    std::string from;
};

// One recipient of a copy as read back: only as much as a resume weighs: the address, and the
// reply's class, its first character ("2", "4", "5"), or empty when no reply came.
struct CJournalReply {
    std::string_view address;
    std::string_view reply;
};

// The recipients of a copy: their addresses one after another, each ended by a NUL (an address
// never holds one), and one character of reply each.
class CJournalReplies {
public:
    class Iterator {
    public:
        Iterator(const CJournalReplies* replies, std::size_t at, std::size_t offset)
            : replies(replies), at(at), offset(offset)
        {
        }
        CJournalReply operator*() const
        {
            const std::string_view reply(replies->classes.data() + at, 1);
            return {std::string_view(replies->addresses.data() + offset),
                    reply[0] == ' ' ? std::string_view() : reply};
        }
        Iterator& operator++()
        {
            offset = replies->addresses.find('\0', offset) + 1;
            ++at;
            return *this;
        }
        bool operator==(const Iterator& other) const { return at == other.at; }

    private:
        const CJournalReplies* replies;
        std::size_t at;
        std::size_t offset;
    };

    void Add(std::string_view address, std::string_view reply)
    {
        addresses.append(address.data(), address.size());
        addresses += '\0';
        classes += reply.empty() ? ' ' : reply[0];
    }
    std::size_t size() const { return classes.size(); }
    bool empty() const { return classes.empty(); }
    CJournalReply operator[](std::size_t i) const
    {
        Iterator it = begin();
        for (; i > 0; --i)
            ++it;
        return *it;
    }
    Iterator begin() const { return {this, 0, 0}; }
    Iterator end() const { return {this, classes.size(), addresses.size()}; }

private:
    std::string addresses;
    std::string classes;   // ' ' for no reply
};

// What a journal says of one copy: its latest line.
struct CJournalCopy {
    enum class State : std::uint8_t { Handing, Delivered, Discarded, Failed, Abandoned };
    State state = State::Handing;
    bool fateUnknown = false;   // handed over and never heard of again
    CJournalReplies recipients;
    std::vector<CJournalCopy> earlier;   // the copy's ended lines before the latest, oldest first
};

// The copies a journal names, in number order. A run writes them in rising order, so reading
// one back appends; a resumed run's lines mostly update copies already there. Held in blocks, so
// a long journal's copies are never moved to a larger array (which would hold both at once).
class CJournalCopies {
public:
    using Entry = std::pair<int, CJournalCopy>;
    using const_iterator = std::deque<Entry>::const_iterator;

    // The copy `number`, made (as Handing) when the journal had none.
    CJournalCopy& Of(int number);
    const_iterator find(int number) const;
    const_iterator begin() const { return entries.begin(); }
    const_iterator end() const { return entries.end(); }
    std::size_t size() const { return entries.size(); }
    bool empty() const { return entries.empty(); }

private:
    std::deque<Entry> entries;
};

struct CJournalContent {
    CJournalHeader header;
    CJournalCopies copies;
    bool ended = false;
    std::string outcome;   // of the last run that ended it: sent, failed, canceled, temporary
};

// What a resumed run of a journal's run of `copies` copies would send. A copy is taken when
// every address it was handed to is settled: delivered to by an accepted end of data, or refused
// for good (5xx). A 4xx refusal, or a copy that failed after its address was accepted, leaves the
// address for the resumed run. A copy whose fate is unknown (handed over and never heard of
// again) is taken unless `resendUnknown` (MaySendAgain, the rule a run's retries follow too). The
// one rule for every caller: the window's offer to resume and --resume never disagree on what is
// left.
struct CResumePlan {
    std::set<int> taken;                            // copies not handed over again
    std::map<int, std::set<std::string>> settled;   // of the copies left, the addresses already settled
    std::vector<int> unknown;                       // copies whose fate is unknown, in number order
    int left = 0;                                   // copies the resumed run hands over
    int accepted = 0;                               // copies whose latest end of data was accepted
};
CResumePlan PlanResume(const CJournalContent& content, int copies, bool resendUnknown);

// Tells `ledger` of every copy handed over to `server` at `since` (ms since the epoch) or later,
// from every journal in `folder`: when it was handed over and to how many recipients. A folder
// that does not exist holds none; false with `failure` when one that exists, or a journal in it,
// cannot be read: the limits would be guessed.
bool CountHandOvers(const std::string& folder, const std::string& server, std::int64_t since,
                    CSendingLedger& ledger, std::string& failure);

// A string of a journal's JSON (its characters each one byte of the text stored, in UTF-8) back
// as those bytes; a character beyond one byte (never written by this program) becomes '?'.
std::string JournalBytes(std::string_view text);

// A "handing" line read as a journal writes it, without a parser: the copy's number and when it
// was handed over. False for any other line, or one laid out otherwise (a parser has to say).
bool ReadHandingLine(std::string_view line, std::int64_t& copy, std::int64_t& at);

// The folder journals live in; empty when neither XDG_STATE_HOME nor HOME is set.
std::string JournalFolder();
// The files `message` is composed from with its recipients, fingerprinted: the message file first
// (by the definition `message` holds), then the recipient file and the attachments.
std::vector<CJournalSource> Fingerprint(const CMailMessage& message, const std::string& recipientsFile);
// What changed since the journal's run began: the first file that is not the same any more
// (`now`: the run's sources as they are, in the journal's order), or "the copy size"; nothing
// when all is as it was. A message file fingerprinted whole (by earlier versions) is the same
// while its bytes are.
std::optional<std::string> ChangedSince(const CJournalHeader& header, const std::vector<CJournalSource>& now,
                                        int copySize);
// Reads a journal, line by line; false with `failure` for one that is missing, truncated, not
// JSON, not this program's, or being written by a run still going.
bool ReadJournal(const std::string& path, CJournalContent& content, std::string& failure);
// The most recent journal in `folder` of `listPath` and `messageName` ("" when none).
std::string LatestJournal(const std::string& folder, const std::string& listPath, const std::string& messageName);

class CJournal : public CRunRecord {
public:
    // Time stamps and journal names come from `platform`'s clock.
    explicit CJournal(const CPlatform& platform = SystemPlatform()) : platform(platform) {}
    ~CJournal() override;
    CJournal(const CJournal&) = delete;
    CJournal& operator=(const CJournal&) = delete;

    // Starts a new journal in `folder`; false with `failure` when it cannot be written.
    bool Create(const std::string& folder, const CJournalHeader& header, std::string& failure);
    // Locks an existing journal for a resumed run and reads it, writing nothing: what is read
    // stays true until the journal is closed, as no other run can take it meanwhile. False with
    // `failure` as ReadJournal says it.
    bool Open(const std::string& path, CJournalContent& content, std::string& failure);
    // Goes on with an existing one, for a resumed run (the one Open took, or `path` locked now).
    bool Resume(const std::string& path, std::string& failure);
    // The last line: "sent", "failed", "canceled" or "temporary", and the run's text. Syncs and
    // unlocks the file.
    bool End(const std::string& outcome, const std::string& text, std::string& failure);
    const std::string& Path() const { return path; }

    // The run's recipients that a server refused in this run: their place in the message's
    // recipient list.
    const std::vector<std::size_t>& Refused() const { return refused; }
    // How many copies of this run may have reached someone: their data went out, or a recipient
    // was accepted. A run that failed before any did is the same run again, not one to resume.
    int Handed() const { return handed; }
    // The copies of this run whose fate is unknown as they last ended, in number order.
    const std::set<int>& Unknown() const { return unknown; }

    bool CopyHanding(const CCopyJob& job, std::string& failure) override;
    bool CopyEnded(const CCopyJob& job, std::string& failure) override;

private:
    // Opens `journal` and takes its lock; false with `failure` when a run holds it.
    bool OpenLocked(const std::string& journal, std::string& failure);
    void StartSyncing();
    void StopSyncing();
    // Takes room in the file for its first `needed` bytes; false when the disk is full.
    bool Reserve(std::size_t needed, std::string& failure);
    // Moves the window on to the next line's start, covering at least up to `needed`.
    bool Map(std::size_t needed, std::string& failure);
    void Unmap();
    bool Write(const std::string& line, std::string& failure);
    void Close();
    // Sets the file's modification time to `at` (ms since the epoch).
    void Touch(std::int64_t at);
    // The platform clock's time, as an ISO 8601 UTC stamp.
    std::string Now() const;

    const CPlatform& platform;
    std::string path;
    int fd = -1;
    char* window = nullptr;      // the file's end, mapped: where the next lines go
    std::size_t windowStart = 0; // its place in the file, at a page
    std::size_t windowSize = 0;
    std::size_t allocated = 0;   // the file's size, taken ahead of the lines
    std::size_t length = 0;      // of the lines in it
    std::thread syncer;
    std::mutex syncLock;
    std::condition_variable syncStop;
    bool stopSyncing = false;
    std::atomic<bool> unsynced{false};
    std::atomic<int> syncError{0};   // of the syncer, failing the next line
    std::int64_t touched = INT64_MIN;  // when the file's modification time was last set, by the clock
    std::vector<std::size_t> refused;
    std::set<int> unknown;
    int handed = 0;
    std::string line;   // kept between copies: a copy's line allocates nothing once warm
};

// Writes the refused recipients beside the journal: a plain list of their addresses, or in a
// personalized run a table of their rows under the original header. Its path, or "" with
// `failure`.
std::string WriteRefusedList(const CJournal& journal, const CMailMessage& message, std::string& failure);
