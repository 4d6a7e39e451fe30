#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include <qel/base/memory/AllocStatistic.h>

namespace qel::base::memory {

// The process-wide record of every allocation made through the library's allocator functions.
//
// Each thread counts into a slot that it owns alone, so that counting costs plain stores into
// its own cache line instead of locked read-modify-write operations on counters that other
// threads write too; a reader sums all slots. A thread takes a free slot on its first
// allocation and gives it back when it ends. The next owner goes on counting where the last
// one stopped, so nothing is ever moved between slots and no count is lost or taken twice.
// Threads beyond the number of slots count into shared stripes with atomic read-modify-write.
// While no allocation is in flight the sums are exact.
//
// Constant-initialised, so that the allocator functions can count before any static
// constructor of the process has run.
class GlobalAllocStatistic {
public:
    static constexpr unsigned kThreadSlots = 256;
    static constexpr unsigned kSharedStripes = 16;

    // A slot that only the calling thread may write until it gives it back; null when every
    // slot is taken.
    AllocStatistic* claimSlot() noexcept;
    // Gives back a slot taken with claimSlot. Its counts stay part of the sums.
    void releaseSlot(AllocStatistic* slot) noexcept;

    // Counters that any thread may write, with atomic read-modify-write only.
    AllocStatistic& sharedStripe(unsigned index) noexcept {
        return m_Stripes[index % kSharedStripes].record;
    }

    // The sums of all slots and stripes (seq not included).
    void snapshot(AllocStatistic& sums) const noexcept;

    // The statistic fill of the record as a whole: the next report number, the sums, the
    // record's address as instance and the event text (when not empty). False, leaving buffer
    // as it was, while nothing has been allocated.
    bool fill(NAllocStatisticLog::AllocStatisticBuffer& buffer, const std::string& event);

private:
    // 128 bytes each, two cache lines, as many cores fetch lines in pairs: the owners of
    // neighbouring slots would otherwise slow each other down on every allocation.
    struct alignas(128) Slot {
        AllocStatistic record;
        std::atomic<bool> owned{false};
    };
    struct alignas(64) Stripe {
        AllocStatistic record;
    };

    Slot m_Slots[kThreadSlots];
    Stripe m_Stripes[kSharedStripes];
    // Where the next search for a free slot starts, so that claims do not all begin at slot 0.
    std::atomic<unsigned> m_NextClaim{0};
    std::atomic<std::uint32_t> m_Seq{0};
};

extern GlobalAllocStatistic g_GlobalAllocStatistic;

inline GlobalAllocStatistic& globalAllocStatistic() noexcept {
    return g_GlobalAllocStatistic;
}

}  // namespace qel::base::memory
