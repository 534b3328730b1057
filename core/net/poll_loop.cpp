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
    std::vector<Active>& active = scratch[depth].active;
    std::vector<pollfd>& watched = scratch[depth].watched;
    active.clear();
    watched.clear();
    struct CDepth {
        std::size_t& depth;
        explicit CDepth(std::size_t& value) : depth(value) { ++depth; }
        ~CDepth() { --depth; }
    } nested(depth);

    auto now = Clock::now();
    std::chrono::milliseconds slice = std::chrono::milliseconds::max();
    Clock::time_point wake = Clock::time_point::max();
    bool work = false;
    for (const Entry& e : clients) {
        CPollClient::Wait wait = e.client->Waiting();
        if (wait.Idle())
            continue;
        int index = -1;
        const int fd = e.client->Descriptor();
        if (wait.events != 0 && fd >= 0) {
            index = static_cast<int>(watched.size());
            watched.push_back({fd, wait.events, 0});
        }
        slice = std::min(slice, std::max(wait.slice, std::chrono::milliseconds(1)));
        wake = std::min(wake, wait.deadline);
        work = work || wait.now;
        active.push_back({e, wait, index});
    }
    if (active.empty())
        return false;

    // Work to do needs no poll: a step that ended at once is reported without a system call, and
    // the next step is a wait that the next slice polls for.
    std::chrono::milliseconds timeout = slice;
    int rc = 0;
    if (!work) {
        if (wake != Clock::time_point::max()) {
            // Rounded up, so a wait never wakes just before its deadline and spins.
            auto left = std::chrono::ceil<std::chrono::milliseconds>(wake - now);
            timeout = std::clamp(left, std::chrono::milliseconds(0), slice);
        }
        const bool alone = active.size() == 1 && watched.size() == 1 && watched[0].events == POLLIN;
        if (alone && timeout.count() > 0 && active[0].entry.client->WaitAlone(timeout)) {
            now = Clock::now();
            if (events && now - lastEvents >= slice) {
                lastEvents = now;
                events->ProcessEvents();
            }
            return true;
        }
        rc = poll(watched.data(), watched.size(), static_cast<int>(timeout.count()));
        if (rc < 0)
            rc = 0;   // EINTR or worse: nothing to report, and the deadlines still end every wait
        now = Clock::now();
    }
    for (const Active& a : active) {
        const short revents = a.index >= 0 && rc > 0 ? watched[a.index].revents : 0;
        if (revents == 0 && !a.wait.now && now < a.wait.deadline)
            continue;
        // A client served before may have closed or removed another.
        if (Registered(a.entry.id))
            a.entry.client->Serve(revents);
    }
    if (events && ((!work && rc == 0 && timeout.count() > 0) || now - lastEvents >= slice)) {
        lastEvents = now;
        events->ProcessEvents();
    }
    return true;
}
