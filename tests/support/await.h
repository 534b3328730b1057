// await.h: waiting for what another process or thread brings about (a stored message, a drained
// queue), never for a fixed time. The condition is asked every few milliseconds until it holds
// or a deadline passes that is generous enough for a machine busy with other work; a test that
// gives up there fails with its own message.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

inline constexpr std::chrono::seconds kAwaitLimit{60};

// Whether `done` held within `limit`.
inline bool Await(const std::function<bool()>& done, std::chrono::milliseconds limit = kAwaitLimit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return done();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}
