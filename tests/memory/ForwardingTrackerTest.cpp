// The library's allocator functions with a tracker that provides the memtracker_* functions:
// every call goes to the tracker, and the library counts nothing itself.

#include <gtest/gtest.h>

#include "AllocProbe.h"
#include "StandInTracker.h"

namespace qel::base::memory::test {
namespace {

struct Calls {
    unsigned long kinds[kStandInCallKinds];
};

Calls calls() {
    Calls result;
    for (int kind = 0; kind < kStandInCallKinds; ++kind) {
        result.kinds[kind] = standin_memtracker_calls(kind);
    }
    return result;
}

TEST(ForwardingTracker, EveryEntryPointForwardsOnceAndCountsNothing) {
    const Counts globalStart = globalCounts();
    const Calls start = calls();

    void* block = g_Malloc(10);
    // The tracker's blocks are the C library's: their usable size is the C library's answer.
    EXPECT_EQ(malloc_usable_size(block), chunkUsable(block));
    EXPECT_GE(malloc_usable_size(block), 10u);
    void* zeroed = g_Calloc(4, 8);
    void* grown = g_Realloc(block, 100);
    void* fresh = g_Realloc(nullptr, 20);
    g_Free(grown);
    g_Free(zeroed);
    g_Free(fresh);
    const Calls end = calls();

    EXPECT_EQ(end.kinds[kStandInMalloc] - start.kinds[kStandInMalloc], 1u);
    EXPECT_EQ(end.kinds[kStandInCalloc] - start.kinds[kStandInCalloc], 1u);
    EXPECT_EQ(end.kinds[kStandInRealloc] - start.kinds[kStandInRealloc], 2u);
    EXPECT_EQ(end.kinds[kStandInFree] - start.kinds[kStandInFree], 3u);
    EXPECT_EQ(globalCounts() - globalStart, Counts{});
    EXPECT_EQ(globalCounts(), Counts{});
}

}  // namespace
}  // namespace qel::base::memory::test
