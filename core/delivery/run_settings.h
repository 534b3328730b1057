// delivery/run_settings.h: what a send run does, set where the run is put together, and the
// record it keeps as it goes.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "delivery/copy_job.h"

class CPollLoop;
class CSendingLedger;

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
