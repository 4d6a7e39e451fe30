#pragma once

#include <cstddef>
#include <cstdint>

#include <qel/base/memory/AllocStatistic.h>

namespace qel::base::memory::detail {

// Tags a footer as the allocator's; word 0 of a footer is the block's address XOR this value.
constexpr std::uintptr_t kFooterMarker = 0x5A17C0DEu;

// Where the counters begin in the memory tracker's per-thread structure.
constexpr std::size_t kTrackerRecordOffset = 40;

// The last usable bytes of a block allocated by a thread with a statistic record: the record to
// charge when the block is released, whichever thread releases it. Two words: 8 bytes on the
// 32-bit targets, 16 on 64-bit ones.
struct BlockFooter {
    std::uintptr_t tag;
    AllocStatistic* owner;
};

}  // namespace qel::base::memory::detail
