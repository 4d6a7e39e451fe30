#pragma once

#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/ChildProcess.h"
#include "support/Eventually.h"

namespace qel::test {

// What the children of forkWhileThreadsLog did.
struct ForkOutcome {
    int finished = 0;   // ended with status 0
    int failed = 0;     // ended otherwise (status, signal)
    int hung = 0;       // did not end within the deadline, killed
    std::string first;  // what the first child that did not finish did
};

// The way a process most often meets fork(): other threads are inside the library when it
// forks. `writers` threads run `write(thread)` over and over; once each has run it, the calling
// thread forks `children` times, one child at a time. Child i runs child(i) on the forking
// thread, the only thread it has, and ends with its result, through exit() for odd i (exit
// handlers and static destructors run) and _exit() for even i. A child that has not ended after
// `deadline` counts as hung and is killed; the forks stop at the first one that hangs. For a
// process of the test's own (runInChild): the writers' state goes with it.
inline ForkOutcome forkWhileThreadsLog(
    int writers, const std::function<void(int)>& write, int children,
    const std::function<int(int)>& child,
    std::chrono::milliseconds deadline = std::chrono::seconds(20)) {
    std::atomic<bool> stop{false};
    std::atomic<int> started{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < writers; ++t) {
        threads.emplace_back([&, t] {
            write(t);
            started.fetch_add(1);
            while (!stop.load(std::memory_order_relaxed))
                write(t);
        });
    }
    ForkOutcome outcome;
    if (eventually([&] { return started.load() == writers; })) {
        for (int i = 0; i < children; ++i) {
            const pid_t pid = ::fork();
            if (pid == 0) {
                const int status = child(i);
                if (i % 2 == 1) {
                    skipLeakCheckAtExit();
                    ::exit(status);
                }
                ::_exit(status);
            }
            if (pid < 0) {
                ++outcome.failed;
                outcome.first = "fork failed";
                break;
            }
            int status = 0;
            const bool ended =
                eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, deadline);
            if (!ended) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, &status, 0);
                ++outcome.hung;
                outcome.first = "child " + std::to_string(i) + " hung";
                break;
            }
            if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
                ++outcome.finished;
                continue;
            }
            ++outcome.failed;
            if (outcome.first.empty())
                outcome.first =
                    "child " + std::to_string(i) +
                    (WIFEXITED(status) ? " ended with status " + std::to_string(WEXITSTATUS(status))
                                       : " died of signal " + std::to_string(WTERMSIG(status)));
        }
    } else {
        outcome.first = "the writers did not start";
    }
    stop.store(true);
    for (auto& thread : threads)
        thread.join();
    return outcome;
}

}  // namespace qel::test
