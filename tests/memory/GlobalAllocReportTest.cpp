// The process-wide statistic source, the slots of its record and the malloc_info report behind
// it. This executable does not interpose the allocator, so the global record counts only what a
// test records itself.

#include <malloc.h>
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <qel/base/memory/AllocStatisticLog.pb.h>
#include <qel/base/memory/GlobalAlloc_GLibC.h>
#include <qel/base/memory/MemoryStatisticBase.h>

#include "memory/GlobalAllocStatistic.h"
#include "memory/MallocInfo.h"

namespace qel::base::memory {
namespace {

using NAllocStatisticLog::AllocStatisticBuffer;
using NAllocStatisticLog::AllocStatisticDump;

TEST(MallocInfo, SumsTopLevelSystemTotalsOnly) {
    struct Case {
        const char* what;
        const char* xml;
        bool parsed;
        std::uint64_t current;
        std::uint64_t max;
    };
    const Case cases[] = {
        {"the C library's layout",
         "<malloc version=\"1\">"
         "<heap nr=\"0\"><sizes></sizes><total type=\"fast\" count=\"0\" size=\"0\"/>"
         "<system type=\"current\" size=\"135168\"/><system type=\"max\" size=\"200000\"/>"
         "</heap>"
         "<heap nr=\"1\"><system type=\"current\" size=\"65536\"/></heap>"
         "<total type=\"mmap\" count=\"0\" size=\"0\"/>"
         "<system type=\"current\" size=\"200704\"/>"
         "<system type=\"max\" size=\"266240\"/>"
         "<aspace type=\"total\" size=\"200704\"/>"
         "</malloc>",
         true, 200704, 266240},
        {"repeated top-level totals add up",
         "<malloc><system type=\"current\" size=\"10\"/><system type=\"current\" size=\"5\"/>"
         "</malloc>",
         true, 15, 0},
        {"size before type", "<malloc><system size=\"10\" type=\"current\"/></malloc>", true, 0, 0},
        {"unknown type", "<malloc><system type=\"total\" size=\"10\"/></malloc>", true, 0, 0},
        {"size not decimal",
         "<malloc><system type=\"max\" size=\"0x10\"/><system type=\"current\" size=\"-1\"/>"
         "</malloc>",
         true, 0, 0},
        {"system outside malloc", "<other><system type=\"current\" size=\"10\"/></other>", true, 0,
         0},
        {"not XML", "<malloc><system type=", false, 0, 0},
    };
    for (const Case& c : cases) {
        detail::MallocInfoTotals totals;
        EXPECT_EQ(detail::parseMallocInfo(c.xml, totals), c.parsed) << c.what;
        EXPECT_EQ(totals.current, c.current) << c.what;
        EXPECT_EQ(totals.max, c.max) << c.what;
    }
}

TEST(MemoryStatisticBase, HasNameAndNothingToReport) {
    MemoryStatisticBase source("plain");
    AllocStatisticDump dump;
    AllocStatisticBuffer buffer;
    EXPECT_EQ(source.getName(), "plain");
    EXPECT_FALSE(source.report(dump, 0));
    EXPECT_FALSE(source.fill(buffer, 0));
    EXPECT_EQ(dump.buffers_size(), 0);
}

// One test, because the global record only ever grows: first the report with nothing recorded,
// then with allocations.
TEST(GlobalAlloc, ReportBeforeAndAfterAllocations) {
    detail::GlobalAlloc_GLibC& source = detail::GlobalAlloc_GLibC::instance();
    EXPECT_EQ(&source, &detail::GlobalAlloc_GLibC::instance());
    EXPECT_EQ(source.getName(), "GlobalAlloc");
    AllocStatistic sums;
    globalAllocStatistic().snapshot(sums);
    ASSERT_EQ(sums.allocCount.load(), 0u);

    AllocStatisticBuffer unfilled;
    EXPECT_FALSE(source.fill(unfilled, 0));

    // The C library reports its heap only when it has one (under a sanitizer's allocator it may
    // never have been used).
    detail::MallocInfoTotals heapTotals;
    ASSERT_TRUE(detail::readMallocInfo(heapTotals));
    const bool heapReported = heapTotals.current != 0 || heapTotals.max != 0;

    AllocStatisticDump before;
    EXPECT_EQ(source.report(before, 0), heapReported);
    ASSERT_EQ(before.buffers_size(), heapReported ? 1 : 0);
    if (heapReported) {
        const AllocStatisticBuffer& heap = before.buffers(0);
        EXPECT_EQ(heap.name(), "malloc_info");
        EXPECT_EQ(heap.kind(), AllocStatisticBuffer::ABSOLUTE);
        EXPECT_GT(heap.active_bytes(), 0u);
        EXPECT_GE(heap.max_bytes(), heap.active_bytes());
        EXPECT_EQ(heap.instance(), reinterpret_cast<std::uintptr_t>(&malloc_info));
        EXPECT_FALSE(heap.has_alloc_count());
    }

    int block = 0;
    // Threads record into slots of their own or into shared stripes; the report sums them all.
    AllocStatistic* slot = globalAllocStatistic().claimSlot();
    ASSERT_NE(slot, nullptr);
    slot->recordAlloc(&block, 48);
    globalAllocStatistic().releaseSlot(slot);
    globalAllocStatistic().sharedStripe(0).recordAlloc(&block, 32);
    globalAllocStatistic()
        .sharedStripe(GlobalAllocStatistic::kSharedStripes - 1)
        .recordFree(&block, 48);

    AllocStatisticDump after;
    ASSERT_TRUE(source.report(after, 0));
    ASSERT_EQ(after.buffers_size(), heapReported ? 2 : 1);
    const AllocStatisticBuffer& global = after.buffers(0);
    EXPECT_EQ(global.name(), "GlobalAlloc");
    EXPECT_EQ(global.kind(), AllocStatisticBuffer::ABSOLUTE);
    EXPECT_EQ(global.alloc_count(), 2u);
    EXPECT_EQ(global.free_count(), 1u);
    EXPECT_EQ(global.active_bytes(), 32u);
    EXPECT_EQ(global.instance(), reinterpret_cast<std::uintptr_t>(&globalAllocStatistic()));
    EXPECT_FALSE(global.has_event());
    if (heapReported) {
        EXPECT_EQ(after.buffers(1).name(), "malloc_info");
        // Each source numbers its own reports.
        EXPECT_EQ(after.buffers(1).seq(), before.buffers(0).seq() + 1);
    }
    // The unfilled attempt and the two reports each took a number of the global record.
    EXPECT_EQ(global.seq(), 3u);
}

// After the report test, which needs the global record empty at its start.
TEST(GlobalAllocStatistic, SlotsGoToOneOwnerAtATimeAndKeepTheirCounts) {
    GlobalAllocStatistic& global = globalAllocStatistic();
    std::vector<AllocStatistic*> slots;
    for (unsigned i = 0; i < GlobalAllocStatistic::kThreadSlots; ++i) {
        slots.push_back(global.claimSlot());
        ASSERT_NE(slots.back(), nullptr) << i;
    }
    EXPECT_EQ(global.claimSlot(), nullptr);
    std::sort(slots.begin(), slots.end());
    EXPECT_EQ(std::adjacent_find(slots.begin(), slots.end()), slots.end());

    AllocStatistic before;
    global.snapshot(before);
    int block = 0;
    AllocStatistic* given = slots[7];
    given->recordAlloc(&block, 100);
    global.releaseSlot(given);
    // The next owner takes the slot as it is: nothing leaves the sums.
    AllocStatistic* taken = global.claimSlot();
    EXPECT_EQ(taken, given);
    taken->recordFree(&block, 100);
    AllocStatistic after;
    global.snapshot(after);
    EXPECT_EQ(after.allocCount.load() - before.allocCount.load(), 1u);
    EXPECT_EQ(after.freeCount.load() - before.freeCount.load(), 1u);
    EXPECT_EQ(after.allocBytes.load() - before.allocBytes.load(), 100u);
    EXPECT_EQ(after.freeBytes.load() - before.freeBytes.load(), 100u);
    for (AllocStatistic* slot : slots) {
        global.releaseSlot(slot);
    }
}

}  // namespace
}  // namespace qel::base::memory
