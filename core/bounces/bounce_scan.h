// bounces/bounce_scan.h: the bounce scan. Reads every message of a POP3 mailbox, puts the
// addresses of permanent failures (and of complaints) on the do-not-send list, counts delays, and
// deletes exactly the reports it recognised (delivery_report.h); every other message stays as it
// was, unread by anyone but the scan.
//
// Order: every message is read first (one at a time, line by line); then the list is written
// (do_not_send.h: a temporary file, fsync, rename); only once that succeeded are the recognised
// reports marked with DELE, and QUIT makes the server delete them. A scan that stops anywhere
// before QUIT deletes nothing, and what it learned is on the list already, so a second scan
// finishes the work. A dry run writes and deletes nothing.
//
// Each report is matched to the run it answers through the journal named in its returned
// Message-ID ("<q.TAG.…>", mail_message.h) or, failing that, in a VERP envelope sender
// ("local+q-TAG@domain") it was delivered to; a journal that is not in the journal folder
// matches nothing.
#pragma once

#include <cstddef>
#include <ctime>
#include <map>
#include <string>
#include <utility>

#include "bounces/do_not_send.h"
#include "net/failure.h"

class CPop3Session;

struct CBounceSummary {
    std::size_t read = 0;
    std::size_t hard = 0;          // recipients that failed for good
    std::size_t soft = 0;          // recipients delayed or failed for now
    std::size_t unsubscribes = 0;  // complaints: the recipient wants no more
    std::size_t added = 0;         // addresses new on the list
    std::size_t leftAlone = 0;     // messages that were not reports
    std::size_t deleted = 0;       // reports deleted (or, in a dry run, that would be)
    std::map<std::string, std::pair<std::size_t, std::size_t>> runs;   // journal: hard, soft
    std::size_t unmatchedHard = 0;
    std::size_t unmatchedSoft = 0;
};

// The summary as shown on standard output and in the window, a line each.
std::string BounceSummaryText(const CBounceSummary& summary, bool dryRun);

class CBounceScan {
public:
    // `list` is loaded; `journalFolder` is where the runs' journals are; `now` dates new lines.
    CBounceScan(CPop3Session& session, CDoNotSendList& list, std::string journalFolder, std::time_t now)
        : session(session), list(list), journalFolder(std::move(journalFolder)), now(now)
    {
    }

    // Logs in, scans, and logs out; false with Failure() when it stopped early (the summary
    // then says what was done).
    bool Run(bool dryRun, CBounceSummary& summary);
    const CFailure& Failure() const { return failure; }

private:
    CPop3Session& session;
    CDoNotSendList& list;
    std::string journalFolder;
    std::time_t now;
    CFailure failure;
};
