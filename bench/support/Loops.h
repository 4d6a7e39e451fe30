#pragma once

// The timed loops of the benchmarks: every output and its peer go through the same loop, so that
// a difference in the figures is a difference of the outputs.
#include <benchmark/benchmark.h>
#include <sched.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <thread>
#include <utility>
#include <vector>

#include "bench/support/Measures.h"

namespace qel::bench {

// One record per iteration, log(i) with i counting from 0, after `warmUp` records outside the
// clock (log(0) ... log(warmUp - 1)); `tallies` are reported per record of the timed loop.
template <typename Log>
void timeRecords(benchmark::State& state, Log&& log, std::vector<Tally> tallies, int warmUp,
                 bool wallNsPerRecord = false) {
    for (int i = 0; i < warmUp; ++i)
        log(i);
    const PerRecord perRecord(std::move(tallies), wallNsPerRecord);
    int i = 0;
    for (auto _ : state)
        log(i++);
    perRecord.report(state);
}

// Every call timed one by one at one thread pinned to one CPU: the distribution's tail
// (p50_us, p99_us, p99.9_us), the longest call (max_us) and the mean (mean_ns).
template <typename Log>
void timeEachCall(benchmark::State& state, Log&& log) {
    cpu_set_t before;
    sched_getaffinity(0, sizeof before, &before);
    pinToOneCpu();
    std::vector<uint32_t> ns;
    ns.reserve(static_cast<size_t>(state.max_iterations));
    int i = 0;
    for (auto _ : state) {
        const uint64_t start = nowNs();
        log(i);
        ns.push_back(static_cast<uint32_t>(std::min<uint64_t>(nowNs() - start, UINT32_MAX)));
        ++i;
    }
    sched_setaffinity(0, sizeof before, &before);
    std::sort(ns.begin(), ns.end());
    auto at = [&ns](double share) {
        return static_cast<double>(ns[static_cast<size_t>(share * (ns.size() - 1))]) / 1000.0;
    };
    state.counters["p50_us"] = at(0.5);
    state.counters["p99_us"] = at(0.99);
    state.counters["p99.9_us"] = at(0.999);
    state.counters["max_us"] = static_cast<double>(ns.back()) / 1000.0;
    double sum = 0;
    for (uint32_t v : ns)
        sum += v;
    state.counters["mean_ns"] = sum / static_cast<double>(ns.size());
}

// A steady pace: `perMillisecond` records at the start of each of `milliseconds` milliseconds,
// log(next++) each; returns the logging thread's time in the log calls.
template <typename Log>
std::chrono::nanoseconds logAtPace(int perMillisecond, int milliseconds, int& next, Log&& log) {
    std::chrono::nanoseconds inCalls(0);
    const auto begin = std::chrono::steady_clock::now();
    for (int ms = 1; ms <= milliseconds; ++ms) {
        const auto burst = std::chrono::steady_clock::now();
        for (int k = 0; k < perMillisecond; ++k)
            log(next++);
        inCalls += std::chrono::steady_clock::now() - burst;
        std::this_thread::sleep_until(begin + std::chrono::milliseconds(ms));
    }
    return inCalls;
}

// Polls `done` every millisecond until it holds; false after `timeout`.
template <typename Done>
bool waitUntil(Done&& done, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace qel::bench
