#pragma once

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "AllocProbe.h"
#include "support/ChildProcess.h"

namespace qel::base::memory::test {

struct StressResult {
    Counts global;
    // Per worker: the change of its own record (zero when the worker has none).
    std::vector<Counts> perWorker;
};

// Worker threads allocate blocks and swap them through shared cells, so that most blocks are
// resized and released by a thread other than the one that allocated them. Only the span in
// which the workers run is measured: thread start-up and the record creation of each worker
// happen before it, thread exit after it. recordOf gives the calling thread's record or null.
// While they run, the calling thread runs during(); the workers go on past their iterations
// until it returns.
template <typename RecordOf, typename During>
StressResult runAllocStress(unsigned workers, unsigned iterations, RecordOf recordOf,
                            During during) {
    constexpr unsigned kCells = 64;
    std::vector<std::atomic<void*>> cells(kCells);
    std::vector<const AllocStatistic*> records(workers, nullptr);
    std::vector<Counts> before(workers);
    StressResult result;
    result.perWorker.resize(workers);
    std::atomic<unsigned> ready{0};
    std::atomic<unsigned> done{0};
    std::atomic<bool> go{false};
    std::atomic<bool> duringDone{false};
    std::atomic<bool> release{false};

    auto work = [&](unsigned index) {
        g_Free(g_Malloc(1));
        records[index] = recordOf();
        ready.fetch_add(1);
        while (!go.load()) {
            std::this_thread::yield();
        }
        std::uint32_t state = 0x9E3779B9u * (index + 1);
        for (unsigned i = 0; i < iterations || !duringDone.load(std::memory_order_relaxed); ++i) {
            state ^= state << 13;
            state ^= state >> 17;
            state ^= state << 5;
            void* block = g_Malloc(1 + state % 700);
            void* taken = cells[state % kCells].exchange(block);
            if (taken != nullptr && i % 4 == 0) {
                taken = g_Realloc(taken, 1 + (state >> 8) % 3000);
            }
            g_Free(taken);
        }
        done.fetch_add(1);
        while (!release.load()) {
            std::this_thread::yield();
        }
    };

    std::vector<std::thread> threads;
    threads.reserve(workers);
    for (unsigned i = 0; i < workers; ++i) {
        threads.emplace_back(work, i);
    }
    while (ready.load() != workers) {
        std::this_thread::yield();
    }
    const Counts globalBefore = globalCounts();
    for (unsigned i = 0; i < workers; ++i) {
        if (records[i] != nullptr) {
            before[i] = countsOf(records[i]);
        }
    }
    go.store(true);
    during();
    duringDone.store(true);
    while (done.load() != workers) {
        std::this_thread::yield();
    }
    for (auto& cell : cells) {
        g_Free(cell.exchange(nullptr));
    }
    result.global = globalCounts() - globalBefore;
    for (unsigned i = 0; i < workers; ++i) {
        if (records[i] != nullptr) {
            result.perWorker[i] = countsOf(records[i]) - before[i];
        }
    }
    release.store(true);
    for (auto& thread : threads) {
        thread.join();
    }
    return result;
}

template <typename RecordOf>
StressResult runAllocStress(unsigned workers, unsigned iterations, RecordOf recordOf) {
    return runAllocStress(workers, iterations, recordOf, [] {});
}

// What a child forked from a process full of allocating threads checks: its own pair is
// counted exactly, and threads it starts (which take slots and records of their own while
// those of the parent's threads stay behind, taken) balance exactly.
inline int checkForkedChild() {
    const Counts start = globalCounts();
    void* block = g_Malloc(100);
    const std::size_t usable = chunkUsable(block);
    g_Free(block);
    EXPECT_EQ(globalCounts() - start, (Counts{1, 1, usable, usable}));

    constexpr unsigned kThreads = 4;
    constexpr unsigned kIterations = 1000;
    const StressResult result =
        runAllocStress(kThreads, kIterations, []() -> const AllocStatistic* { return nullptr; });
    EXPECT_GE(result.global.allocCount, kThreads * kIterations);
    EXPECT_EQ(result.global.allocCount, result.global.freeCount);
    EXPECT_EQ(result.global.allocBytes, result.global.freeBytes);
    return 0;
}

// Forks children one after another, each running checkForkedChild; every child must end by
// itself with status 0.
inline void forkCheckedChildren(unsigned forks) {
    for (unsigned i = 0; i < forks; ++i) {
        const qel::test::ChildResult child =
            qel::test::runInChild(checkForkedChild, std::chrono::seconds(30));
        ASSERT_FALSE(child.timedOut) << "child " << i << " hung";
        ASSERT_EQ(child.signal, 0) << "child " << i << ": " << child.err;
        ASSERT_EQ(child.status, 0) << "child " << i << ": " << child.out << child.err;
    }
}

}  // namespace qel::base::memory::test
