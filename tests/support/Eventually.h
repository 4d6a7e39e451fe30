#pragma once

#include <algorithm>
#include <chrono>
#include <thread>

namespace qel::test {

// Polls `predicate` until it holds or `timeout` has passed; true when it held. The pause between
// polls grows from 1 ms to 10 ms, so that a quick condition is seen at once and a slow one (a
// child process, a file a peer writes) is not polled at a cost to the machine. The timeout only
// bounds a failing test: one that passes returns as soon as the predicate holds, so it is
// generous enough for a slow machine running peers.
template <typename Predicate>
bool eventually(Predicate predicate, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::chrono::milliseconds pause(1);
    while (!predicate()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(pause);
        pause = std::min(pause * 2, std::chrono::milliseconds(10));
    }
    return true;
}

}  // namespace qel::test
