// net/poll_loop.h: one poll over every registered connection, in the one thread.
//
// A client (a connection) says what it waits for: readiness of its descriptor, a deadline, or
// work it can do at once. Each slice of the loop is one poll over all clients' descriptors, no
// longer than the shortest slice any of them asks for nor than the nearest deadline; every client
// whose descriptor became ready, whose deadline passed or who had work is then served. Between
// slices the user-interface events callback runs, so the progress dialog repaints and sees Cancel
// while connections wait.
//
// Several SMTP sessions can share one loop: while any of them runs it (a blocking operation of
// one session), all of them progress. The loop must outlive its clients.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <vector>

#include <poll.h>

class CUserInterface;

class CPollClient {
public:
    using Clock = std::chrono::steady_clock;

    struct Wait {
        short events = 0;                               // POLLIN/POLLOUT on the descriptor
        Clock::time_point deadline = Clock::time_point::max();
        bool now = false;                               // work to do without waiting
        std::chrono::milliseconds slice{50};
        bool Idle() const { return events == 0 && !now && deadline == Clock::time_point::max(); }
    };

    virtual ~CPollClient() = default;
    virtual int Descriptor() const = 0;
    virtual Wait Waiting() const = 0;
    // Called when the descriptor is ready (`revents`), the deadline passed or there was work to do
    // (`revents` 0). Readiness may be stale after a nested run of the loop: the client must cope
    // with a non-blocking call that finds nothing.
    virtual void Serve(short revents) = 0;
    // The only client, waiting to read, with nothing else to do: it may wait in its own receive
    // for up to `timeout` and serve what came, which spares a poll and a receive that finds nothing
    // for every reply. False when it did not.
    virtual bool WaitAlone(std::chrono::milliseconds timeout)
    {
        (void)timeout;
        return false;
    }
};

class CPollLoop {
public:
    using Clock = CPollClient::Clock;

    explicit CPollLoop(CUserInterface* events = nullptr) : events(events) {}
    CPollLoop(const CPollLoop&) = delete;
    CPollLoop& operator=(const CPollLoop&) = delete;

    void Add(CPollClient* client);
    void Remove(CPollClient* client);
    void SetEvents(CUserInterface* value) { events = value; }

    // Runs slices until `done` holds. False when it does not and no client waits for anything,
    // so nothing could ever change.
    bool RunUntil(const std::function<bool()>& done);
    // One slice; false when no client waits for anything.
    bool RunSlice();
    // Runs slices for `length`, or until `stop` holds; the events callback runs as in any wait.
    // True when the whole length passed.
    bool Pause(std::chrono::milliseconds length, const std::function<bool()>& stop);

private:
    struct Entry {
        CPollClient* client;
        std::uint64_t id;
    };
    struct Active {
        Entry entry;
        CPollClient::Wait wait;
        int index;   // into the poll set, -1 without a descriptor to watch
    };
    // A slice's lists, kept from slice to slice so a slice allocates nothing; one pair for each
    // depth, as a client served may run the loop again from inside its slice.
    struct Scratch {
        std::vector<Active> active;
        std::vector<pollfd> watched;
    };
    // What a slice waits for: at most `slice`, until `wake`, or not at all when a client has
    // work to do now.
    struct SliceWait {
        std::chrono::milliseconds slice = std::chrono::milliseconds::max();
        Clock::time_point wake = Clock::time_point::max();
        bool work = false;
    };
    bool Registered(std::uint64_t id) const;
    // Fills `lists` with the clients that wait for something, and says how long the slice waits.
    SliceWait Gather(Scratch& lists) const;
    // The slice's wait when one client reads alone; false when it does not, or its wait did not serve it.
    bool WaitForOne(Scratch& lists, std::chrono::milliseconds timeout, std::chrono::milliseconds slice);

    std::vector<Entry> clients;
    std::deque<Scratch> scratch;   // a deque: a deeper slice adding one leaves the others in place
    std::size_t depth = 0;
    std::uint64_t nextId = 1;
    CUserInterface* events;
    Clock::time_point lastEvents = Clock::now();
};
