// The library's allocator functions with a tracker that provides per-thread records (and no
// forwarding functions): blocks carry a footer naming the allocating thread's record.

#include <cstdint>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "AllocProbe.h"
#include "AllocStress.h"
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
    const std::size_t usable = malloc_usable_size(block);
    // 10 rounded up to 12, plus the footer.
    EXPECT_GE(usable, 12 + sizeof(detail::BlockFooter));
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
    for (std::size_t i = 0; i < malloc_usable_size(block) - sizeof(detail::BlockFooter); ++i) {
        ASSERT_EQ(bytes[i], 0) << "byte " << i;
    }
    g_Free(block);
}

TEST(ThreadRecords, FreeOnAnotherThreadChargesTheOwner) {
    AllocStatistic* owner = ownRecord();
    void* block = g_Malloc(10);
    const std::size_t usable = malloc_usable_size(block);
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
    const std::size_t oldUsable = malloc_usable_size(block);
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
    const std::size_t newUsable = malloc_usable_size(grown);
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
    const std::size_t usable = malloc_usable_size(block);
    const Counts ownStart = countsOf(record);
    const Counts globalStart = globalCounts();
    // The largest request whose footer still fits: the same block, the same usable size.
    EXPECT_EQ(g_Realloc(block, usable - sizeof(detail::BlockFooter)), block);
    EXPECT_EQ(malloc_usable_size(block), usable);
    EXPECT_TRUE(hasFooterOf(block, record));
    EXPECT_EQ(countsOf(record) - ownStart, Counts{});
    EXPECT_EQ(globalCounts() - globalStart, Counts{});
    g_Free(block);
    EXPECT_EQ(countsOf(record) - ownStart, (Counts{0, 1, 0, usable}));
}

TEST(ThreadRecords, FailedCreationSwitchesTheThreadOffForGood) {
    AllocStatistic* owner = ownRecord();
    void* ownersBlock = g_Malloc(100);
    const std::size_t usable = malloc_usable_size(ownersBlock);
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

}  // namespace
}  // namespace qel::base::memory::test
