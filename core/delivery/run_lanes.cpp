/*
 * Tracks, for each lane, the copy it holds, whether its link is usable, being reopened or given
 * up, and whether its connection must be reopened before the next copy. Free picks a lane for the
 * next copy, and starts reopening one when none is ready. Start hands over the slot's job, Ended
 * marks it finished from inside the lane's call, and Reap frees the slot later. GiveUp marks the
 * run exhausted once every lane is given up.
 */
#include "delivery/run_lanes.h"

#include <algorithm>
#include <utility>

#include "platform/text.h"

CRunLanes::CRunLanes(std::vector<CLane*> all, bool reconnect)
    : lanes(std::move(all)), reconnect(reconnect), links(lanes.size(), Link::Usable), stale(lanes.size(), false),
      jobs(lanes.size()), underway(lanes.size(), false)
{
}

bool CRunLanes::Opening() const
{
    return std::any_of(links.begin(), links.end(), [](Link link) { return link == Link::Reopening; });
}

bool CRunLanes::Busy() const
{
    return std::any_of(jobs.begin(), jobs.end(), [](const auto& slot) { return slot != nullptr; });
}

void CRunLanes::Start(CDeliveryRun& run, std::size_t lane)
{
    underway[lane] = true;
    lanes[lane]->StartCopy(run, *jobs[lane]);
}

void CRunLanes::Ended(std::size_t lane)
{
    if (lane < underway.size())
        underway[lane] = false;
}

// Only slots whose copy has ended are freed; freeing one during the lane's own call would destroy
// the job it is still working on.
void CRunLanes::Reap()
{
    for (std::size_t i = 0; i < jobs.size(); ++i)
        if (jobs[i] && !underway[i])
            jobs[i].reset();
}

void CRunLanes::MarkStale(std::size_t lane)
{
    if (lane < stale.size())
        stale[lane] = true;
}

void CRunLanes::MarkIdleStale()
{
    // Idle lanes become stale; a lane holding a copy keeps whatever flag it already had.
    for (std::size_t i = 0; i < jobs.size(); ++i)
        stale[i] = stale[i] || !jobs[i];
}

void CRunLanes::GiveUp(std::size_t lane, const CFailure& why)
{
    links[lane] = Link::GivenUp;
    if (std::all_of(links.begin(), links.end(), [](Link link) { return link == Link::GivenUp; })) {
        exhausted = true;
        // A lane that gave no reason gets the standard "cannot connect" text.
        openFailure = why.Empty() ? CFailure::Lost(LoadText(kTextCannotConnect)) : why;
    }
}

bool CRunLanes::Settle(std::size_t lane, CLane::Connection state, bool& stop)
{
    // Only a lane being reopened has an outcome to learn.
    if (links[lane] != Link::Reopening)
        return true;
    if (state == CLane::Connection::Opening)
        return false;
    links[lane] = Link::Usable;
    if (state != CLane::Connection::Closed)
        return true;
    const CFailure why = lanes[lane]->OpenFailure();
    // Without a handler, the lane is given up. With Keep, the link is marked usable again, so a
    // later Free may reopen the lane.
    const AfterFailure after = reopenFailed ? reopenFailed(why) : AfterFailure::GiveUp;
    if (after == AfterFailure::GiveUp)
        GiveUp(lane, why);
    // The run also stops once every lane has been given up.
    stop = after == AfterFailure::Stop || exhausted;
    return false;
}

std::size_t CRunLanes::Free()
{
    std::size_t closed = kNoLane;
    for (std::size_t i = 0; i < lanes.size(); ++i) {
        if (jobs[i] || links[i] == Link::GivenUp)
            continue;
        const CLane::Connection state = lanes[i]->ConnectionState();
        bool stop = false;
        if (!Settle(i, state, stop)) {
            if (stop)
                return kNoLane;
            continue;
        }
        // Without reconnect, any free lane that is not given up is returned; with it, the lane
        // must be open and not stale.
        if (!reconnect || (state == CLane::Connection::Open && !stale[i]))
            return i;
        // The first free lane that is closed or stale, and not already opening, is remembered as
        // the one to reopen.
        if (state != CLane::Connection::Opening && closed == kNoLane)
            closed = i;
    }
    if (closed == kNoLane)
        return kNoLane;
    // The stale flag clears because the reopen provides a fresh connection.
    stale[closed] = false;
    links[closed] = Link::Reopening;
    lanes[closed]->Reopen();
    // One that fails at once (no socket), or needs no connection, leaves the loop nothing to wait for.
    if (lanes[closed]->ConnectionState() != CLane::Connection::Opening)
        return Free();
    return kNoLane;
}
