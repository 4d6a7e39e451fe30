#include <qel/base/memory/GlobalAllocStatistic.h>

#include "memory/StatisticFill.h"

namespace qel::base::memory {

// The allocator functions count before any constructor of the process has run: the record must
// be constant-initialised, which a default constructor usable in a constant expression ensures.
static_assert((GlobalAllocStatistic(), true), "the global record needs no constructor");
GlobalAllocStatistic g_GlobalAllocStatistic;

void GlobalAllocStatistic::snapshot(AllocStatistic& sums) const noexcept {
    std::uint32_t allocs = 0;
    std::uint32_t frees = 0;
    std::uint64_t allocated = 0;
    std::uint64_t freed = 0;
    for (const Stripe& stripe : m_Stripes) {
        allocs += stripe.record.allocCount.load();
        frees += stripe.record.freeCount.load();
        allocated += stripe.record.allocBytes.load();
        freed += stripe.record.freeBytes.load();
    }
    sums.allocCount.store(allocs);
    sums.freeCount.store(frees);
    sums.allocBytes.store(allocated);
    sums.freeBytes.store(freed);
}

bool GlobalAllocStatistic::fill(NAllocStatisticLog::AllocStatisticBuffer& buffer,
                                const std::string& event) {
    detail::CounterValues values;
    values.seq = m_Seq.fetch_add(1) + 1;
    AllocStatistic sums;
    snapshot(sums);
    values.allocCount = sums.allocCount.load();
    values.freeCount = sums.freeCount.load();
    values.allocBytes = sums.allocBytes.load();
    values.freeBytes = sums.freeBytes.load();
    return detail::fillCounters(buffer, values, this, event);
}

}  // namespace qel::base::memory

void qel_memory_global_counts(QelAllocCounts* counts) {
    qel::base::memory::AllocStatistic sums;
    qel::base::memory::g_GlobalAllocStatistic.snapshot(sums);
    counts->allocCount = sums.allocCount.load();
    counts->freeCount = sums.freeCount.load();
    counts->allocBytes = sums.allocBytes.load();
    counts->freeBytes = sums.freeBytes.load();
}
