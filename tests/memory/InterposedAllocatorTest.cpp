// The library's allocator functions with no memory tracker in the process: every block is
// counted in the global record only.

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <new>
#include <tuple>

#include <gtest/gtest.h>

#include "AllocProbe.h"
#include "AllocStress.h"
#include "CallocChecks.h"

namespace qel::base::memory::test {
namespace {

TEST(InterposedAllocator, MallocAndFreeCountTheUsableSizeWithoutFooter) {
    const Counts start = globalCounts();
    void* block = g_Malloc(10);
    // The difference is stored before the checks, so anything they allocate stays out of it.
    const Counts allocated = globalCounts() - start;
    ASSERT_NE(block, nullptr);
    const std::size_t usable = malloc_usable_size(block);
    EXPECT_GE(usable, 10u);
    EXPECT_FALSE(hasAnyFooter(block));
    g_Free(block);
    const Counts released = globalCounts() - start;

    // The fields are allocations, frees, bytes allocated and bytes freed. Bytes are counted by
    // usable size, not by the 10 requested.
    EXPECT_EQ(allocated, (Counts{1, 0, usable, 0}));
    EXPECT_EQ(released, (Counts{1, 1, usable, usable}));
}

// Aligned blocks are released through free like any other: they must be counted when they are
// made, or every release of one makes the counts drift.
TEST(InterposedAllocator, AlignedFormsAreCountedLikeMalloc) {
    const Counts start = globalCounts();
    void* blocks[6] = {};
    ASSERT_EQ(posix_memalign(&blocks[0], 64, 100), 0);
    blocks[1] = aligned_alloc(256, 512);
    blocks[2] = memalign(4096, 10);
    blocks[3] = valloc(3);
    blocks[4] = pvalloc(5000);
    blocks[5] = ::operator new(96, std::align_val_t(128));
    // valloc and pvalloc take no alignment argument; their blocks are expected on a 4096-byte page
    // boundary.
    const std::size_t alignments[6] = {64, 256, 4096, 4096, 4096, 128};
    std::uint64_t bytes = 0;
    for (int i = 0; i < 6; ++i) {
        ASSERT_NE(blocks[i], nullptr) << i;
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(blocks[i]) % alignments[i], 0u) << i;
        bytes += chunkUsable(blocks[i]);
    }
    // pvalloc rounds up to whole pages: 5000 bytes need two pages of 4096, so at least 8192 are
    // usable.
    EXPECT_GE(malloc_usable_size(blocks[4]), 8192u);
    EXPECT_EQ(globalCounts() - start, (Counts{6, 0, bytes, 0}));
    // The loop stops before the last block, which came from the aligned operator new and must go
    // back through the matching aligned delete.
    for (int i = 0; i < 5; ++i)
        g_Free(blocks[i]);
    ::operator delete(blocks[5], std::align_val_t(128));
    EXPECT_EQ(globalCounts() - start, (Counts{6, 6, bytes, bytes}));

    // A marker that is never dereferenced: a refused posix_memalign must leave the caller's
    // pointer as it was.
    void* untouched = reinterpret_cast<void*>(0x1);
    // 24 is a multiple of 8 but not a power of two, so it is refused. The error is the return
    // value.
    EXPECT_EQ(posix_memalign(&untouched, 24, 8), EINVAL);
    EXPECT_EQ(posix_memalign(&untouched, 0, 8), EINVAL);
    EXPECT_EQ(untouched, reinterpret_cast<void*>(0x1));
    EXPECT_EQ(globalCounts() - start, (Counts{6, 6, bytes, bytes}));
}

TEST(InterposedAllocator, FreeOfNullAndFailedMallocChangeNothing) {
    const Counts start = globalCounts();
    g_Free(nullptr);
    // No address space can hold this size, so the request fails; a count made before the result is
    // known would show below.
    EXPECT_EQ(g_Malloc(SIZE_MAX - 4096), nullptr);
    EXPECT_EQ(globalCounts() - start, Counts{});
}

TEST(InterposedAllocator, CallocClearsEveryUsableByte) {
    // Dirty a block of the same size first, so that a reused block shows any missed byte.
    void* dirty = g_Malloc(63);
    // The fill goes past the 63 requested bytes to the end of the usable size, because the check
    // below reads that far too.
    std::memset(dirty, 0xAB, malloc_usable_size(dirty));
    g_Free(dirty);

    const Counts start = globalCounts();
    // 7 x 9 is 63, the size just dirtied and freed, which makes reuse of that block likely.
    auto* block = static_cast<unsigned char*>(g_Calloc(7, 9));
    const Counts allocated = globalCounts() - start;
    ASSERT_NE(block, nullptr);
    const std::size_t usable = malloc_usable_size(block);
    for (std::size_t i = 0; i < usable; ++i) {
        ASSERT_EQ(block[i], 0) << "byte " << i;
    }
    g_Free(block);
    EXPECT_EQ(allocated, (Counts{1, 0, usable, 0}));
}

TEST(InterposedAllocator, HugeCallocLeavesTheKernelsZeroPagesUntouched) {
    expectHugeCallocStaysUnresident();
}

TEST(InterposedAllocator, CallocClearsReusedBlocksUpToTheReportedSize) {
    expectCallocClearsReusedBlocks();
}

TEST(InterposedAllocator, UsableSizeIsTheWholeBlockWithoutFooter) {
    // Zero must still give a real block, and 300000 lies above the C library's default mapping
    // threshold of 128 KiB.
    for (const std::size_t size :
         {std::size_t{0}, std::size_t{10}, std::size_t{1000}, std::size_t{300000}}) {
        void* block = g_Malloc(size);
        ASSERT_NE(block, nullptr);
        EXPECT_GE(malloc_usable_size(block), size);
        // Equality holds only because no footer is kept here; with one, the reported size would be
        // smaller by the footer.
        EXPECT_EQ(malloc_usable_size(block), chunkUsable(block)) << size;
        g_Free(block);
    }
    EXPECT_EQ(malloc_usable_size(nullptr), 0u);
}

TEST(InterposedAllocator, CallocOverflowReturnsNullAndCountsNothing) {
    // With a 64-bit size_t the last two products, 2^64 and 2^80, wrap to 0. Without an overflow
    // check they would become tiny requests that succeed, while the first two wrap to SIZE_MAX - 1
    // and fail anyway.
    const std::tuple<std::size_t, std::size_t> cases[] = {
        {SIZE_MAX, 2},
        {2, SIZE_MAX},
        {SIZE_MAX / 2 + 1, 2},
        {std::size_t{1} << 40, std::size_t{1} << 40}};
    for (const auto& [count, size] : cases) {
        const Counts start = globalCounts();
        // Cleared on each round, so that ENOMEM cannot be left over from the case before.
        errno = 0;
        EXPECT_EQ(g_Calloc(count, size), nullptr) << count << " x " << size;
        EXPECT_EQ(errno, ENOMEM);
        EXPECT_EQ(globalCounts() - start, Counts{});
    }
}

TEST(InterposedAllocator, ReallocOfNullAllocatesAndToZeroFrees) {
    const Counts start = globalCounts();
    void* block = g_Realloc(nullptr, 24);
    ASSERT_NE(block, nullptr);
    const std::size_t usable = malloc_usable_size(block);
    EXPECT_EQ(globalCounts() - start, (Counts{1, 0, usable, 0}));

    // The null result means released here, not failed: the block must not be used or freed again.
    EXPECT_EQ(g_Realloc(block, 0), nullptr);
    EXPECT_EQ(globalCounts() - start, (Counts{1, 1, usable, usable}));
}

TEST(InterposedAllocator, ReallocThatResizesCountsOldAndNewBlock) {
    void* block = g_Malloc(16);
    // A neighbour keeps the block from growing in place.
    void* neighbour = g_Malloc(16);
    // Fifteen characters and the terminator fill the 16 requested bytes exactly.
    std::memcpy(block, "0123456789abcde", 16);
    // Read before the realloc, since the old pointer is no longer valid afterwards.
    const std::size_t oldUsable = malloc_usable_size(block);

    const Counts start = globalCounts();
    void* grown = g_Realloc(block, 4096);
    const Counts delta = globalCounts() - start;
    ASSERT_NE(grown, nullptr);
    const std::size_t newUsable = malloc_usable_size(grown);
    EXPECT_STREQ(static_cast<char*>(grown), "0123456789abcde");
    // A resize counts as one allocation of the new size and one free of the old size, not as the
    // difference between them.
    EXPECT_EQ(delta, (Counts{1, 1, newUsable, oldUsable}));
    g_Free(grown);
    g_Free(neighbour);
}

TEST(InterposedAllocator, ReallocInPlaceWithSameUsableSizeChangesNoCounter) {
    void* block = g_Malloc(100);
    const std::size_t usable = malloc_usable_size(block);
    const Counts start = globalCounts();
    // Asking for exactly what the block already holds needs no move, so not even a matching
    // allocation and free may be counted.
    EXPECT_EQ(g_Realloc(block, usable), block);
    EXPECT_EQ(malloc_usable_size(block), usable);
    EXPECT_EQ(globalCounts() - start, Counts{});
    g_Free(block);
}

TEST(InterposedAllocator, FailedReallocKeepsBlockAndCounters) {
    void* block = g_Malloc(32);
    std::memcpy(block, "kept", 5);
    const Counts start = globalCounts();
    // A failed realloc leaves the old block with its owner, who still has to free it.
    EXPECT_EQ(g_Realloc(block, SIZE_MAX - 4096), nullptr);
    EXPECT_EQ(globalCounts() - start, Counts{});
    EXPECT_STREQ(static_cast<char*>(block), "kept");
    g_Free(block);
}

TEST(InterposedAllocator, ManyThreadsBalanceExactly) {
    constexpr unsigned kWorkers = 8;
    constexpr unsigned kIterations = 20000;
    // Without a tracker there is no thread record for the callback to return, so only the global
    // counts are compared.
    const StressResult result =
        runAllocStress(kWorkers, kIterations, []() -> const AllocStatistic* { return nullptr; });
    // A lower bound, 8 x 20000 = 160000, since other allocations within the span are counted as
    // well.
    EXPECT_GE(result.global.allocCount, kWorkers * kIterations);
    EXPECT_EQ(result.global.allocCount, result.global.freeCount);
    // Equal bytes also require that the sizes added on allocation match those added on release.
    EXPECT_EQ(result.global.allocBytes, result.global.freeBytes);
}

TEST(InterposedAllocator, SixteenThreadsAndForkedChildrenBalanceExactly) {
    constexpr unsigned kWorkers = 16;
    constexpr unsigned kIterations = 5000;
    constexpr unsigned kForks = 100;
    // The first child runs outside the measured span: what its start-up allocates once and
    // keeps (the C++ runtime's locale, for one) is not an imbalance.
    forkCheckedChildren(1);
    // The last callback forks the 100 children inside the measured span, so an imbalance they
    // cause in this process would show below.
    const StressResult result = runAllocStress(
        kWorkers, kIterations, []() -> const AllocStatistic* { return nullptr; },
        [] { forkCheckedChildren(kForks); });
    EXPECT_GE(result.global.allocCount, kWorkers * kIterations);
    EXPECT_EQ(result.global.allocCount, result.global.freeCount);
    EXPECT_EQ(result.global.allocBytes, result.global.freeBytes);
}

}  // namespace
}  // namespace qel::base::memory::test
