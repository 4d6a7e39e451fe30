#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include <qel/base/basics/Export.h>
#include <qel/base/memory/AllocStatistic.h>

namespace qel::base::memory {

// The process-wide record of every allocation made through the library's allocator functions.
//
// Every thread records into one of a fixed set of stripes, each on a cache line of its own, and
// a reader sums them: one shared set of counters would be written by every allocating thread
// and bounce between their caches on every call. While no allocation is in flight the sums are
// exact.
//
// Constant-initialised, so that the allocator functions can count before any static
// constructor of the process has run.
class GlobalAllocStatistic {
public:
    static constexpr unsigned kStripes = 64;

    AllocStatistic& stripe(unsigned index) noexcept { return m_Stripes[index % kStripes].record; }

    // The sums of all stripes (seq not included).
    void snapshot(AllocStatistic& sums) const noexcept;

    // The statistic fill of the record as a whole: the next report number, the sums, the
    // record's address as instance and the event text (when not empty). False, leaving buffer
    // as it was, while nothing has been allocated.
    bool fill(NAllocStatisticLog::AllocStatisticBuffer& buffer, const std::string& event);

private:
    struct alignas(64) Stripe {
        AllocStatistic record;
    };

    Stripe m_Stripes[kStripes];
    std::atomic<std::uint32_t> m_Seq{0};
};

extern GlobalAllocStatistic g_GlobalAllocStatistic;

inline GlobalAllocStatistic& globalAllocStatistic() noexcept {
    return g_GlobalAllocStatistic;
}

}  // namespace qel::base::memory

extern "C" {

// Plain counters of the process-wide record.
struct QelAllocCounts {
    std::uint32_t allocCount;
    std::uint32_t freeCount;
    std::uint64_t allocBytes;
    std::uint64_t freeBytes;
};

// Reads the process-wide record, for programs that reach the library only through the dynamic
// linker (preloaded, or opened with dlopen) and look this entry point up by name.
QEL_EXPORT void qel_memory_global_counts(QelAllocCounts* counts);
}
