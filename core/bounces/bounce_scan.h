// bounces/bounce_scan.h: the bounce scan. Reads the messages of the bounce mailbox
// (scan_mailbox.h: POP3, or the new mail of an IMAP inbox), puts the addresses of permanent
// failures, of complaints and of unsubscribe requests on the do-not-send list, counts delays, and
// takes exactly the messages that answer one of this program's runs out of the inbox (deleted on
// POP3, moved to the bounce folder on IMAP); every other message stays as it was, unread by anyone
// but the scan.
//
// A report answers a run, and may change the list, only when that run handed each address it acts
// on a copy, as the run's journal says (sent_index.h). Where the copy carried the run's tag (its
// Message-ID "<q.TAG.…>", mail_message.h, quoted in the returned headers, or a VERP envelope
// sender "local+q-TAG@domain" the report came back to) that is the tagged run, whatever its age;
// a tag that names no journal answers no run. A copy without a tag answers by its recipient: a
// run handed it a copy within the last 30 days, and that run's From address is the returned
// message's From (a report that returns no headers: any run). Anything else, however much it
// looks like a report, is someone else's or forged: it stays, counted as not ours, and nothing
// it names is listed. A report whose address could never stand on the list stays too.
//
// An unsubscribe request is a message whose Subject asks "unsubscribe q-TAG-N-MAC" (after any
// Re: or Fwd:) with a MAC the user's unsubscribe key makes (mime/unsubscribe_token.h): it lists
// the recipient copy N of run TAG was handed, as that run's journal says, with the reason
// "unsubscribed". A token that does not verify, or names a copy the journal does not show handed
// over, answers no run: the message stays, counted as not ours.
//
// Order, for each part the mailbox hands over (all of a POP3 mailbox, a window of an IMAP one):
// every message is read (one at a time, line by line), then the journals once for what the
// reports and requests name; then the list is written (do_not_send.h: a temporary file, fsync,
// rename); only once that succeeded are the messages acted on taken out of the inbox. A scan that
// stops anywhere has what it learned on the list already and takes nothing out that is not, so a
// second scan finishes the work. A dry run writes, deletes and moves nothing, and names each
// address it would list with the run it answers.
#pragma once

#include <cstddef>
#include <ctime>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "bounces/delivery_report.h"
#include "bounces/do_not_send.h"
#include "bounces/scan_mailbox.h"
#include "bounces/sent_index.h"
#include "mime/unsubscribe_token.h"
#include "net/failure.h"

// What a scan keeps of a report (message `number` of its mailbox: its id there) until the
// journals are read: only what shows the run it answers, and the recipients it acts on (a
// failure, a delay, a complaint).
struct CScannedReport {
    CScannedReport(std::size_t number, CDeliveryReport&& report);

    std::size_t number = 0;
    bool feedback = false;
    bool returned = false;
    std::string tag;            // the run's tag the copy carried, "" when none
    std::string returnedFrom;
    std::vector<CReportRecipient> recipients;
};

// The rule above, for every mailbox a scan reads: the journal of the run `report` answers, for
// each of its recipients in their order; false when it answers none for one of them (the report
// then answers no run and changes nothing). `index` was built for the report's addresses and tag.
bool AnsweredRuns(const CScannedReport& report, const CSentIndex& index, std::vector<std::string>& journals);
// Whether every address `report` would list can stand on the list: a report whose address could
// never be listed is kept for a person to read.
bool Listable(const CScannedReport& report);

// An address a scan put on the list (or, in a dry run, would have), and the journal of the run
// its report or unsubscribe request answers.
struct CBounceListing {
    std::string address;
    std::string reason;
    std::string journal;
    bool request = false;   // an unsubscribe request, not a report
};

// What a scan read, listed, and took out of the inbox.
struct CBounceSummary {
    std::size_t read = 0;
    std::size_t hard = 0;          // recipients that failed for good
    std::size_t soft = 0;          // recipients delayed or failed for now
    std::size_t unsubscribes = 0;  // complaints and unsubscribe requests: the recipient wants no more
    std::size_t added = 0;         // addresses new on the list
    std::size_t notOurs = 0;       // reports and requests that answer none of this program's runs
    std::size_t leftAlone = 0;     // every other message: neither, or one whose address could never be listed
    std::size_t taken = 0;         // out of the inbox (or, in a dry run, that would be), as `disposal` says
    ScanDisposal disposal = ScanDisposal::Deleted;
    std::string folder;            // IMAP: where they went
    std::map<std::string, std::pair<std::size_t, std::size_t>> runs;   // journal: hard, soft
    std::vector<CBounceListing> listings;   // one for each address added
};

// The summary as shown on standard output and in the window, a line each.
std::string BounceSummaryText(const CBounceSummary& summary, bool dryRun);

class CBounceScan {
public:
    // `list` is loaded; `journalFolder` is where the runs' journals are; `now` dates new lines and
    // ends the 30 days a copy without a tag is answered for.
    CBounceScan(CScanMailbox& mailbox, CDoNotSendList& list, std::string journalFolder, std::time_t now)
        : mailbox(mailbox), list(list), journalFolder(std::move(journalFolder)), now(now)
    {
    }
    // The unsubscribe key requests are checked with (CUnsubscribeKey::DefaultPath() unless set);
    // no key file: no request verifies.
    void SetUnsubscribeKeyPath(std::string path) { keyPath = std::move(path); }
    // Told the number of messages read so far, as each one has been.
    std::function<void(std::size_t read)> progress;

    // Opens the mailbox, scans, and closes it; false with Failure() when it stopped early (what
    // it learned is on the list) or could not start (nothing changed).
    bool Run(bool dryRun, CBounceSummary& summary);
    const CFailure& Failure() const { return failure; }

private:
    struct CRequest {
        std::uint32_t number;   // the message's id
        std::string tag;
        int copy;
    };
    class CBatch;

    // The unsubscribe key, when there is one; false when the file is there and cannot be trusted.
    bool LoadKey();
    // Reads the journals for what `batch` names and lists what answers a run; `ours` gets the
    // messages to take out. False when the journals cannot be read: nothing was listed.
    bool Judge(const CBatch& batch, CBounceSummary& summary, std::vector<std::uint32_t>& ours);
    void ActOnReport(const CScannedReport& report, const CSentIndex& index, CBounceSummary& summary,
                     std::vector<std::uint32_t>& ours);
    void ActOnRequest(const CRequest& request, const CSentIndex& index, CBounceSummary& summary,
                      std::vector<std::uint32_t>& ours);
    void List(const std::string& address, const std::string& reason, const std::string& journal, bool request,
              CBounceSummary& summary);
    // Writes the list when it changed; false when it could not be written.
    bool KeepList();
    // Ends the mailbox's session, nothing taken out that is not; false with `why` as the failure.
    bool Stop(const CFailure& why);

    CScanMailbox& mailbox;
    CDoNotSendList& list;
    std::string journalFolder;
    std::time_t now;
    std::string keyPath = CUnsubscribeKey::DefaultPath();
    CUnsubscribeKey key;
    bool changed = false;
    CFailure failure;
};
