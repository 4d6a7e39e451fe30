// The library's allocator functions with a tracker that provides per-thread records (and no
// forwarding functions): blocks carry a footer naming the allocating thread's record.

#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "AllocProbe.h"
#include "AllocStress.h"
#include "CallocChecks.h"
#include "StandInTracker.h"

namespace qel::base::memory::test {
namespace {

// The calling thread's record, created by its first allocation if need be.
AllocStatistic* ownRecord() {
    g_Free(g_Malloc(1));
    return standin_thrmem_current();
}

// Runs body on a new thread whose first allocation has created its record already.
template <typename Body>
void onOtherThread(Body body) {
    std::thread([&] { body(ownRecord()); }).join();
}

TEST(ThreadRecords, FooterTakesTheLastUsableBytes) {
    AllocStatistic* record = ownRecord();
    ASSERT_NE(record, nullptr);
    const Counts ownStart = countsOf(record);
    const Counts globalStart = globalCounts();

    void* block = g_Malloc(10);
    ASSERT_NE(block, nullptr);
    const std::size_t usable = chunkUsable(block);
    // 10 rounded up to 12, plus the footer, which is not the caller's.
    EXPECT_GE(usable, 12 + sizeof(detail::BlockFooter));
    EXPECT_EQ(malloc_usable_size(block), usable - sizeof(detail::BlockFooter));
    EXPECT_TRUE(hasFooterOf(block, record));
    EXPECT_EQ(countsOf(record) - ownStart, (Counts{1, 0, usable, 0}));
    EXPECT_EQ(globalCounts() - globalStart, (Counts{1, 0, usable, 0}));

    g_Free(block);
    EXPECT_EQ(countsOf(record) - ownStart, (Counts{1, 1, usable, usable}));
    EXPECT_EQ(globalCounts() - globalStart, (Counts{1, 1, usable, usable}));
}

TEST(ThreadRecords, RequestsTooLargeForAFooterFail) {
    ownRecord();
    const Counts start = globalCounts();
    // Enlarging these for a footer would wrap around to a tiny block.
    for (const std::size_t size :
         {SIZE_MAX, SIZE_MAX - 3, SIZE_MAX - sizeof(detail::BlockFooter)}) {
        EXPECT_EQ(g_Malloc(size), nullptr) << size;
        void* block = g_Malloc(8);
        EXPECT_EQ(g_Realloc(block, size), nullptr) << size;
        g_Free(block);
    }
    const Counts delta = globalCounts() - start;
    EXPECT_EQ(delta.allocCount, 3u);
    EXPECT_EQ(delta.freeCount, 3u);
}

TEST(ThreadRecords, CallocKeepsFooterAfterClearing) {
    AllocStatistic* record = ownRecord();
    void* block = g_Calloc(3, 5);
    ASSERT_NE(block, nullptr);
    EXPECT_TRUE(hasFooterOf(block, record));
    const auto* bytes = static_cast<unsigned char*>(block);
    for (std::size_t i = 0; i < malloc_usable_size(block); ++i) {
        ASSERT_EQ(bytes[i], 0) << "byte " << i;
    }
    g_Free(block);
}

TEST(ThreadRecords, HugeCallocLeavesTheKernelsZeroPagesUntouched) {
    ownRecord();
    expectHugeCallocStaysUnresident();
}

TEST(ThreadRecords, CallocClearsReusedBlocksUpToTheReportedSize) {
    ownRecord();
    expectCallocClearsReusedBlocks();
}

// A thread, started before a test reads any counter, that releases the blocks it is handed.
// (Starting and ending a thread allocates in the C library, and keeps some of it cached.)
class ReleasingThread {
public:
    ReleasingThread() : m_Thread([this] { run(); }) {
        std::unique_lock<std::mutex> lock(m_Mutex);
        m_Changed.wait(lock, [this] { return m_Started; });
    }
    ~ReleasingThread() {
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            m_Stop = true;
        }
        m_Changed.notify_all();
        m_Thread.join();
    }

    // Returns once the thread has released every block.
    void release(const std::vector<void*>& blocks) {
        std::unique_lock<std::mutex> lock(m_Mutex);
        m_Blocks = &blocks;
        m_Changed.notify_all();
        m_Changed.wait(lock, [this] { return m_Blocks == nullptr; });
    }

private:
    void run() {
        ownRecord();
        std::unique_lock<std::mutex> lock(m_Mutex);
        m_Started = true;
        m_Changed.notify_all();
        for (;;) {
            m_Changed.wait(lock, [this] { return m_Stop || m_Blocks != nullptr; });
            if (m_Blocks == nullptr) {
                return;
            }
            for (void* block : *m_Blocks) {
                g_Free(block);
            }
            m_Blocks = nullptr;
            m_Changed.notify_all();
        }
    }

    std::mutex m_Mutex;
    std::condition_variable m_Changed;
    bool m_Started = false;
    bool m_Stop = false;
    const std::vector<void*>* m_Blocks = nullptr;
    std::thread m_Thread;
};

// Programs may use every byte malloc_usable_size reports (growable buffers do): none of them
// may be the footer, or the release goes uncounted in the owner's record.
TEST(ThreadRecords, FillingTheReportedUsableSizeKeepsCountsExact) {
    AllocStatistic* owner = ownRecord();
    ReleasingThread other;
    const std::size_t sizes[] = {0, 1, 10, 24, 100, 1000, 5000, 300000};
    std::vector<void*> own;
    std::vector<void*> others;
    own.reserve(std::size(sizes));
    others.reserve(std::size(sizes));
    const Counts ownerStart = countsOf(owner);
    const Counts globalStart = globalCounts();
    for (const std::size_t size : sizes) {
        void* block = g_Malloc(size);
        ASSERT_NE(block, nullptr);
        const std::size_t reported = malloc_usable_size(block);
        EXPECT_GE(reported, size);
        EXPECT_EQ(reported, chunkUsable(block) - sizeof(detail::BlockFooter)) << size;
        std::memset(block, 0xFF, reported);
        (own.size() <= others.size() ? own : others).push_back(block);
    }
    // A grown block is filled the same way before it is released.
    own[1] = g_Realloc(own[1], 2000);
    ASSERT_NE(own[1], nullptr);
    std::memset(own[1], 0xFF, malloc_usable_size(own[1]));
    for (void* block : own) {
        g_Free(block);
    }
    other.release(others);

    const Counts ownerDelta = countsOf(owner) - ownerStart;
    EXPECT_GE(ownerDelta.allocCount, std::size(sizes));
    EXPECT_EQ(ownerDelta.allocCount, ownerDelta.freeCount);
    EXPECT_EQ(ownerDelta.allocBytes, ownerDelta.freeBytes);
    const Counts globalDelta = globalCounts() - globalStart;
    EXPECT_EQ(globalDelta.allocCount, ownerDelta.allocCount);
    EXPECT_EQ(globalDelta.allocCount, globalDelta.freeCount);
    EXPECT_EQ(globalDelta.allocBytes, globalDelta.freeBytes);
}

TEST(ThreadRecords, FreeOnAnotherThreadChargesTheOwner) {
    AllocStatistic* owner = ownRecord();
    void* block = g_Malloc(10);
    const std::size_t usable = chunkUsable(block);
    Counts ownerDelta;
    Counts freerDelta;
    onOtherThread([&](AllocStatistic* freer) {
        ASSERT_NE(freer, nullptr);
        ASSERT_NE(freer, owner);
        const Counts ownerStart = countsOf(owner);
        const Counts freerStart = countsOf(freer);
        g_Free(block);
        ownerDelta = countsOf(owner) - ownerStart;
        freerDelta = countsOf(freer) - freerStart;
    });
    EXPECT_EQ(ownerDelta, (Counts{0, 1, 0, usable}));
    EXPECT_EQ(freerDelta, Counts{});
}

TEST(ThreadRecords, ReallocOnAnotherThreadMovesTheBlockToTheCaller) {
    AllocStatistic* owner = ownRecord();
    void* block = g_Malloc(16);
    void* neighbour = g_Malloc(16);
    const std::size_t oldUsable = chunkUsable(block);
    void* grown = nullptr;
    AllocStatistic* caller = nullptr;
    Counts ownerDelta;
    Counts callerDelta;
    onOtherThread([&](AllocStatistic* record) {
        caller = record;
        const Counts ownerStart = countsOf(owner);
        const Counts callerStart = countsOf(caller);
        grown = g_Realloc(block, 4000);
        ownerDelta = countsOf(owner) - ownerStart;
        callerDelta = countsOf(caller) - callerStart;
    });
    ASSERT_NE(grown, nullptr);
    const std::size_t newUsable = chunkUsable(grown);
    EXPECT_EQ(ownerDelta, (Counts{0, 1, 0, oldUsable}));
    EXPECT_EQ(callerDelta, (Counts{1, 0, newUsable, 0}));
    EXPECT_TRUE(hasFooterOf(grown, caller));

    const Counts callerStart = countsOf(caller);
    g_Free(grown);
    EXPECT_EQ(countsOf(caller) - callerStart, (Counts{0, 1, 0, newUsable}));
    g_Free(neighbour);
}

TEST(ThreadRecords, ReallocInPlaceKeepsFooterAndCounters) {
    AllocStatistic* record = ownRecord();
    void* block = g_Malloc(100);
    const std::size_t usable = chunkUsable(block);
    const Counts ownStart = countsOf(record);
    const Counts globalStart = globalCounts();
    // The largest request whose footer still fits, which is all the caller may use: the same
    // block, the same usable size.
    EXPECT_EQ(g_Realloc(block, malloc_usable_size(block)), block);
    EXPECT_EQ(chunkUsable(block), usable);
    EXPECT_TRUE(hasFooterOf(block, record));
    EXPECT_EQ(countsOf(record) - ownStart, Counts{});
    EXPECT_EQ(globalCounts() - globalStart, Counts{});
    g_Free(block);
    EXPECT_EQ(countsOf(record) - ownStart, (Counts{0, 1, 0, usable}));
}

TEST(ThreadRecords, FailedCreationSwitchesTheThreadOffForGood) {
    AllocStatistic* owner = ownRecord();
    void* ownersBlock = g_Malloc(100);
    const std::size_t usable = chunkUsable(ownersBlock);
    Counts ownerDelta;

    const unsigned requests = standin_thrmem_requests();
    const unsigned created = standin_thrmem_created();
    standin_thrmem_fail_next(1);
    std::thread([&] {
        void* first = g_Malloc(10);
        void* second = g_Malloc(10);
        EXPECT_EQ(standin_thrmem_requests(), requests + 1);
        EXPECT_EQ(standin_thrmem_created(), created);
        EXPECT_EQ(standin_thrmem_current(), nullptr);
        EXPECT_FALSE(hasAnyFooter(first));
        EXPECT_FALSE(hasAnyFooter(second));
        g_Free(first);
        g_Free(second);

        // Without a record of its own, this thread resizes the owner's block in place into
        // the bytes its footer held, and uses all of them.
        const std::size_t size = usable - 4;
        const Counts ownerStart = countsOf(owner);
        EXPECT_EQ(g_Realloc(ownersBlock, size), ownersBlock);
        std::memset(ownersBlock, 0x5C, size);
        g_Free(ownersBlock);
        ownerDelta = countsOf(owner) - ownerStart;
    }).join();

    // Charged exactly once, although the footer did not survive.
    EXPECT_EQ(ownerDelta, (Counts{0, 1, 0, usable}));
}

TEST(ThreadRecords, ManyThreadsBalanceExactlyPerOwner) {
    constexpr unsigned kWorkers = 8;
    constexpr unsigned kIterations = 20000;
    const StressResult result = runAllocStress(
        kWorkers, kIterations, []() -> const AllocStatistic* { return standin_thrmem_current(); });
    EXPECT_GE(result.global.allocCount, kWorkers * kIterations);
    EXPECT_EQ(result.global.allocCount, result.global.freeCount);
    EXPECT_EQ(result.global.allocBytes, result.global.freeBytes);

    Counts sum;
    for (const Counts& worker : result.perWorker) {
        EXPECT_GE(worker.allocCount, kIterations);
        EXPECT_EQ(worker.allocCount, worker.freeCount);
        EXPECT_EQ(worker.allocBytes, worker.freeBytes);
        sum.allocCount += worker.allocCount;
        sum.allocBytes += worker.allocBytes;
    }
    EXPECT_EQ(sum.allocCount, result.global.allocCount);
    EXPECT_EQ(sum.allocBytes, result.global.allocBytes);
}

TEST(ThreadRecords, SixteenThreadsAndForkedChildrenBalanceExactlyPerOwner) {
    constexpr unsigned kWorkers = 16;
    constexpr unsigned kIterations = 5000;
    constexpr unsigned kForks = 100;
    // The first child runs outside the measured span: what its start-up allocates once and
    // keeps (the C++ runtime's locale, for one) is not an imbalance.
    forkCheckedChildren(1);
    const StressResult result = runAllocStress(
        kWorkers, kIterations, []() -> const AllocStatistic* { return standin_thrmem_current(); },
        [] { forkCheckedChildren(kForks); });
    EXPECT_EQ(result.global.allocCount, result.global.freeCount);
    EXPECT_EQ(result.global.allocBytes, result.global.freeBytes);
    for (const Counts& worker : result.perWorker) {
        EXPECT_GE(worker.allocCount, kIterations);
        EXPECT_EQ(worker.allocCount, worker.freeCount);
        EXPECT_EQ(worker.allocBytes, worker.freeBytes);
    }
}

}  // namespace
}  // namespace qel::base::memory::test
