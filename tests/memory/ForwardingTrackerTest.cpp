// The library's allocator functions with a tracker that provides the memtracker_* functions:
// every call goes to the tracker, and the library counts nothing itself.

#include <gtest/gtest.h>

#include "AllocProbe.h"
#include "StandInTracker.h"

namespace qel::base::memory::test {
namespace {

struct Calls {
    unsigned long kinds[STANDIN_CALL_KINDS];
};

Calls calls() {
    Calls result;
    for (int kind = 0; kind < STANDIN_CALL_KINDS; ++kind) {
        result.kinds[kind] = standin_memtracker_calls(kind);
    }
    return result;
}

TEST(ForwardingTracker, EveryEntryPointForwardsOnceAndCountsNothing) {
    const Counts globalStart = globalCounts();
    const Calls start = calls();

    void* block = g_Malloc(10);
    void* zeroed = g_Calloc(4, 8);
    void* grown = g_Realloc(block, 100);
    void* fresh = g_Realloc(nullptr, 20);
    g_Free(grown);
    g_Free(zeroed);
    g_Free(fresh);
    const Calls end = calls();

    EXPECT_EQ(end.kinds[STANDIN_MALLOC] - start.kinds[STANDIN_MALLOC], 1u);
    EXPECT_EQ(end.kinds[STANDIN_CALLOC] - start.kinds[STANDIN_CALLOC], 1u);
    EXPECT_EQ(end.kinds[STANDIN_REALLOC] - start.kinds[STANDIN_REALLOC], 2u);
    EXPECT_EQ(end.kinds[STANDIN_FREE] - start.kinds[STANDIN_FREE], 3u);
    EXPECT_EQ(globalCounts() - globalStart, Counts{});
    EXPECT_EQ(globalCounts(), Counts{});
}

}  // namespace
}  // namespace qel::base::memory::test
