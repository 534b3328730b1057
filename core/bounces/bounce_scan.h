// bounces/bounce_scan.h: the bounce scan. Reads every message of a POP3 mailbox, puts the
// addresses of permanent failures (and of complaints) on the do-not-send list, counts delays, and
// deletes exactly the reports that answer one of this program's runs (delivery_report.h); every
// other message stays as it was, unread by anyone but the scan.
//
// A report answers a run, and may change the list, only when that run handed each address it acts
// on a copy, as the run's journal says (sent_index.h). Where the copy carried the run's tag (its
// Message-ID "<q.TAG.…>", mail_message.h, quoted in the returned headers, or a VERP envelope
// sender "local+q-TAG@domain" the report came back to) that is the tagged run, whatever its age;
// a tag that names no journal answers no run. A copy without a tag answers by its recipient: a
// run handed it a copy within the last 30 days, and that run's From address is the returned
// message's From (a report that returns no headers: any run). Anything else, however much it
// looks like a report, is someone else's or forged: it stays, counted as not ours, and nothing
// it names is listed. So does a report whose address could never stand on the list.
//
// Order: every message is read first (one at a time, line by line), then the journals once for
// the addresses the reports name; then the list is written (do_not_send.h: a temporary file,
// fsync, rename); only once that succeeded are the reports marked with DELE, and QUIT makes the
// server delete them. A scan that stops anywhere before QUIT deletes nothing, and what it learned
// is on the list already, so a second scan finishes the work. A dry run writes and deletes
// nothing, and names each address it would list with the run it answers.
#pragma once

#include <cstddef>
#include <ctime>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "bounces/delivery_report.h"
#include "bounces/do_not_send.h"
#include "bounces/sent_index.h"
#include "net/failure.h"

class CPop3Session;

// What a scan keeps of a report (message `number` of its mailbox) until the journals are read:
// only what shows the run it answers, and the recipients it acts on (a failure, a delay, a
// complaint).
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
// its report answers.
struct CBounceListing {
    std::string address;
    std::string reason;
    std::string journal;
};

// Of the reports that answer a run: recipients, addresses and deletions.
struct CBounceSummary {
    std::size_t read = 0;
    std::size_t hard = 0;          // recipients that failed for good
    std::size_t soft = 0;          // recipients delayed or failed for now
    std::size_t unsubscribes = 0;  // complaints: the recipient wants no more
    std::size_t added = 0;         // addresses new on the list
    std::size_t notOurs = 0;       // messages left as they were: no report, or none that answers a run
    std::size_t deleted = 0;       // reports deleted (or, in a dry run, that would be)
    std::map<std::string, std::pair<std::size_t, std::size_t>> runs;   // journal: hard, soft
    std::vector<CBounceListing> listings;   // one for each address added
};

// The summary as shown on standard output and in the window, a line each.
std::string BounceSummaryText(const CBounceSummary& summary, bool dryRun);

class CBounceScan {
public:
    // `list` is loaded; `journalFolder` is where the runs' journals are; `now` dates new lines and
    // ends the 30 days a copy without a tag is answered for.
    CBounceScan(CPop3Session& session, CDoNotSendList& list, std::string journalFolder, std::time_t now)
        : session(session), list(list), journalFolder(std::move(journalFolder)), now(now)
    {
    }

    // Logs in, scans, and logs out; false with Failure() when it stopped early (the summary
    // then says what was done) or the journals could not be read (nothing changed).
    bool Run(bool dryRun, CBounceSummary& summary);
    const CFailure& Failure() const { return failure; }

private:
    CPop3Session& session;
    CDoNotSendList& list;
    std::string journalFolder;
    std::time_t now;
    CFailure failure;
};
