/*
 * Hands out the slots that threads count into and adds the slots and shared stripes up into one
 * set of totals. Claiming and releasing change only a slot's owned flag; the counters stay as they
 * are. Readers take no lock and load counter after counter while owners may go on counting, so
 * totals read during traffic can mix older and newer values. Both the statistic fill and the C
 * function at the end get their numbers through snapshot.
 */
#include "memory/GlobalAllocStatistic.h"

#include <qel/base/memory/GlobalAllocCounts.h>

#include "memory/StatisticFill.h"

namespace qel::base::memory {

// The allocator functions count before any constructor of the process has run: the record must
// be constant-initialised, which a default constructor usable in a constant expression ensures.
static_assert((GlobalAllocStatistic(), true), "the global record needs no constructor");
GlobalAllocStatistic g_GlobalAllocStatistic;

AllocStatistic* GlobalAllocStatistic::claimSlot() noexcept {
    const unsigned start = m_NextClaim.fetch_add(1, std::memory_order_relaxed);
    // Visits each slot at most once, wrapping at the end: a start of 300 begins at 300 % 256 = 44
    // and ends at slot 43. The plain load passes over taken slots without a locked write to their
    // owner's cache line; the exchange then decides between threads that saw the same slot free.
    for (unsigned i = 0; i < kThreadSlots; ++i) {
        Slot& slot = m_Slots[(start + i) % kThreadSlots];
        // Acquire: the new owner continues from the counts the last owner stored.
        if (!slot.owned.load(std::memory_order_relaxed) &&
            !slot.owned.exchange(true, std::memory_order_acquire)) {
            return &slot.record;
        }
    }
    return nullptr;
}

void GlobalAllocStatistic::releaseSlot(AllocStatistic* record) noexcept {
    for (Slot& slot : m_Slots) {
        if (&slot.record == record) {
            // Pairs with the acquire in claimSlot, so that the next owner sees the last counts.
            // The caller must not write to the record after this, as another thread may own it at
            // once.
            slot.owned.store(false, std::memory_order_release);
            return;
        }
    }
}

void GlobalAllocStatistic::snapshot(AllocStatistic& sums) const noexcept {
    std::uint32_t allocs = 0;
    std::uint32_t frees = 0;
    std::uint64_t allocated = 0;
    std::uint64_t freed = 0;
    auto add = [&](const AllocStatistic& record) {
        allocs += record.allocCount.load();
        frees += record.freeCount.load();
        allocated += record.allocBytes.load();
        freed += record.freeBytes.load();
    };
    for (const Slot& slot : m_Slots) {
        add(slot.record);
    }
    for (const Stripe& stripe : m_Stripes) {
        add(stripe.record);
    }
    sums.allocCount.store(allocs);
    sums.freeCount.store(frees);
    sums.allocBytes.store(allocated);
    sums.freeBytes.store(freed);
}

bool GlobalAllocStatistic::fill(NAllocStatisticLog::AllocStatisticBuffer& buffer,
                                const std::string& event) {
    detail::CounterValues values;
    // The number is drawn before the sums are known, so a fill that returns false uses one up too.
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
    // The sums go into a record on the stack, so reading them allocates nothing here. The caller's
    // struct is written without a null test.
    qel::base::memory::AllocStatistic sums;
    qel::base::memory::g_GlobalAllocStatistic.snapshot(sums);
    counts->allocCount = sums.allocCount.load();
    counts->freeCount = sums.freeCount.load();
    counts->allocBytes = sums.allocBytes.load();
    counts->freeBytes = sums.freeBytes.load();
}
