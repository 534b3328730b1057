#include "net/poll_loop.h"

#include <algorithm>
#include <cerrno>
#include <poll.h>

#include "platform/user_interface.h"

void CPollLoop::Add(CPollClient* client)
{
    if (std::none_of(clients.begin(), clients.end(), [client](const Entry& e) { return e.client == client; }))
        clients.push_back({client, nextId++});
}

void CPollLoop::Remove(CPollClient* client)
{
    std::erase_if(clients, [client](const Entry& e) { return e.client == client; });
}

bool CPollLoop::Registered(std::uint64_t id) const
{
    return std::any_of(clients.begin(), clients.end(), [id](const Entry& e) { return e.id == id; });
}

namespace {

// A client that only waits for its moment to pass.
class CTimer : public CPollClient {
public:
    explicit CTimer(Clock::time_point end) : end(end) {}
    int Descriptor() const override { return -1; }
    Wait Waiting() const override
    {
        Wait wait;
        if (!rang)
            wait.deadline = end;
        return wait;
    }
    void Serve(short) override { rang = true; }

    bool rang = false;

private:
    Clock::time_point end;
};

}  // namespace

bool CPollLoop::Pause(std::chrono::milliseconds length, const std::function<bool()>& stop)
{
    CTimer timer(Clock::now() + length);
    Add(&timer);
    RunUntil([&] { return timer.rang || stop(); });
    Remove(&timer);
    return timer.rang;
}

bool CPollLoop::RunUntil(const std::function<bool()>& done)
{
    while (!done()) {
        if (!RunSlice())
            return done();
    }
    return true;
}

bool CPollLoop::RunSlice()
{
    if (scratch.size() <= depth)
        scratch.emplace_back();
    Scratch& lists = scratch[depth];
    struct CDepth {
        std::size_t& depth;
        explicit CDepth(std::size_t& value) : depth(value) { ++depth; }
        ~CDepth() { --depth; }
    } nested(depth);

    const SliceWait wait = Gather(lists);
    if (lists.active.empty())
        return false;
    // Work to do needs no poll: a step that ended at once is reported without a system call, and
    // the next step is a wait that the next slice polls for.
    Clock::time_point now = Clock::now();
    std::chrono::milliseconds timeout = wait.slice;
    int rc = 0;
    if (!wait.work) {
        if (wait.wake != Clock::time_point::max()) {
            // Rounded up, so a wait never wakes just before its deadline and spins.
            auto left = std::chrono::ceil<std::chrono::milliseconds>(wait.wake - now);
            timeout = std::clamp(left, std::chrono::milliseconds(0), wait.slice);
        }
        if (WaitForOne(lists, timeout, wait.slice))
            return true;
        rc = poll(lists.watched.data(), lists.watched.size(), static_cast<int>(timeout.count()));
        if (rc < 0)
            rc = 0;   // EINTR or worse: nothing to report, and the deadlines still end every wait
        now = Clock::now();
    }
    for (const Active& a : lists.active) {
        const short revents = a.index >= 0 && rc > 0 ? lists.watched[a.index].revents : 0;
        if (revents == 0 && !a.wait.now && now < a.wait.deadline)
            continue;
        // A client served before may have closed or removed another.
        if (Registered(a.entry.id))
            a.entry.client->Serve(revents);
    }
    if (events && ((!wait.work && rc == 0 && timeout.count() > 0) || now - lastEvents >= wait.slice)) {
        lastEvents = now;
        events->ProcessEvents();
    }
    return true;
}

CPollLoop::SliceWait CPollLoop::Gather(Scratch& lists) const
{
    lists.active.clear();
    lists.watched.clear();
    SliceWait wait;
    for (const Entry& e : clients) {
        CPollClient::Wait client = e.client->Waiting();
        if (client.Idle())
            continue;
        int index = -1;
        const int fd = e.client->Descriptor();
        if (client.events != 0 && fd >= 0) {
            index = static_cast<int>(lists.watched.size());
            lists.watched.push_back({fd, client.events, 0});
        }
        wait.slice = std::min(wait.slice, std::max(client.slice, std::chrono::milliseconds(1)));
        wait.wake = std::min(wait.wake, client.deadline);
        wait.work = wait.work || client.now;
        lists.active.push_back({e, client, index});
    }
    return wait;
}

bool CPollLoop::WaitForOne(Scratch& lists, std::chrono::milliseconds timeout, std::chrono::milliseconds slice)
{
    // One client reading one descriptor waits in its own way (a TLS record may be buffered).
    const bool alone = lists.active.size() == 1 && lists.watched.size() == 1 && lists.watched[0].events == POLLIN;
    if (!alone || timeout.count() <= 0 || !lists.active[0].entry.client->WaitAlone(timeout))
        return false;
    const Clock::time_point now = Clock::now();
    if (events && now - lastEvents >= slice) {
        lastEvents = now;
        events->ProcessEvents();
    }
    return true;
}
