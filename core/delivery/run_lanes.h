// delivery/run_lanes.h: the lanes a run's copies travel over, and their connections.
//
// A lane carries one copy at a time without blocking, side by side with the others on one poll
// loop (an SMTP session), or takes a copy at once (the local mail system, a preview folder).
// Each copy goes to the next free lane whose connection can carry it. A run that retries or keeps to a provider's limits opens a new
// connection where the server closed the old one (a 421), where one stopped answering, or after
// a long wait; when such an opening fails, the retry waiting for it loses an attempt, and with
// none waiting the lane is given up. No connection left: the run cannot go on.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

#include "delivery/copy_job.h"
#include "net/failure.h"

class CDeliveryRun;

// A connection that carries one copy at a time without blocking, on a poll loop it shares with
// other lanes.
class CLane {
public:
    virtual ~CLane() = default;
    // A mail system that composes copies itself gets their text and paths; the others get the
    // encoded attachment parts and take a personalized run's Cc and Bcc into every envelope.
    virtual bool ComposesCopies() const { return false; }
    // Starts carrying `job`; the lane ends it with run.CopyEnded(job), from inside the loop or,
    // when it carries a copy at once, before this call returns.
    virtual void StartCopy(CDeliveryRun& run, CCopyJob& job) = 0;

    // Whether a copy can start now.
    enum class Connection { Open, Opening, Closed };
    virtual Connection ConnectionState() const { return Connection::Open; }
    // Drops what is left of the connection and starts a new one, which the run's loop carries on.
    virtual void Reopen() {}
    // Why the last opening failed.
    virtual CFailure OpenFailure() const { return {}; }
};

class CRunLanes {
public:
    static constexpr std::size_t kNoLane = static_cast<std::size_t>(-1);

    // `reconnect`: closed and stale connections are opened again (a run that retries or has
    // limits); otherwise a lane whose connection is lost is not used again.
    CRunLanes(std::vector<CLane*> lanes, bool reconnect);

    std::size_t Count() const { return lanes.size(); }
    CLane& operator[](std::size_t lane) { return *lanes[lane]; }
    // What a lane does when the connection it opened again failed.
    enum class AfterFailure {
        GiveUp,   // no copy waited for it: the lane is used no more
        Keep,     // the copy that waited lost an attempt: the lane may open again for the next
        Stop,     // the run cannot go on
    };
    // Unset: the lane is given up.
    void OnReopenFailed(std::function<AfterFailure(const CFailure& why)> heard) { reopenFailed = std::move(heard); }

    // A free lane whose connection can carry a copy now, or kNoLane: meanwhile a closed or stale
    // one is opened again (with `reconnect`).
    std::size_t Free();
    // Every lane was given up: no connection can be had any more. OpenFailure() says why.
    bool Exhausted() const { return exhausted; }
    const CFailure& OpenFailure() const { return openFailure; }
    // A connection is being opened that a copy may still get.
    bool Opening() const;

    // The copy in `lane`'s hands (null: the lane is free).
    std::unique_ptr<CCopyJob>& Slot(std::size_t lane) { return jobs[lane]; }
    // Any copy taken by a lane and not yet let go.
    bool Busy() const;
    // `lane` carries its slot's copy.
    void Start(CDeliveryRun& run, std::size_t lane);
    // `lane`'s copy ended: its slot is freed at the next Reap, outside the lane's own call.
    void Ended(std::size_t lane);
    void Reap();
    // `lane`'s connection must be opened again before it carries another copy.
    void MarkStale(std::size_t lane);
    // Connections idle through a long wait may have been closed by the server meanwhile.
    void MarkIdleStale();

private:
    enum class Link { Usable, Reopening, GivenUp };
    // Learns how an opening under way on `lane` ended: false when the lane cannot carry a copy.
    bool Settle(std::size_t lane, CLane::Connection state, bool& stop);
    void GiveUp(std::size_t lane, const CFailure& why);

    std::vector<CLane*> lanes;
    const bool reconnect;
    std::vector<Link> links;
    std::vector<bool> stale;      // to be opened again before the next copy
    std::vector<std::unique_ptr<CCopyJob>> jobs;
    std::vector<bool> underway;   // jobs whose copy has not ended yet
    std::function<AfterFailure(const CFailure&)> reopenFailed;
    bool exhausted = false;
    CFailure openFailure;
};
