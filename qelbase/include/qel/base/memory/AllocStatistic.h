#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include <qel/base/basics/Export.h>

namespace NAllocStatisticLog {
class AllocStatisticBuffer;
}

namespace qel::base::memory {

// Counters of recorded allocations and releases. recordAlloc and recordFree update them with
// atomic read-modify-write operations, so any thread may record into any record at any time.
// (The library's allocator writes the counters that only one thread ever writes, such as the
// allocation counters of a thread's own record, with plain atomic stores.)
//
// The memory tracker embeds one of these 40 bytes into each of its per-thread structures and
// reads it directly: field order and widths are a binary interface.
//
// All members have constant initialisers, so a record with static storage duration is ready
// before any constructor of the process has run (it lives in zero-initialised memory).
struct AllocStatistic {
    std::atomic<std::uint32_t> allocCount{0};
    std::atomic<std::uint32_t> freeCount{0};
    std::atomic<std::uint64_t> allocBytes{0};
    std::atomic<std::uint64_t> freeBytes{0};
    // Number of reports taken from this record.
    std::atomic<std::uint32_t> seq{0};

    void recordAlloc(const void* ptr, std::size_t size) noexcept {
        if (ptr == nullptr) {
            return;
        }
        allocCount.fetch_add(1);
        allocBytes.fetch_add(size);
    }

    void recordFree(const void* ptr, std::size_t size) noexcept {
        if (ptr == nullptr) {
            return;
        }
        freeCount.fetch_add(1);
        freeBytes.fetch_add(size);
    }

    // Takes the next report number and writes the counters, the record's address as instance and
    // the event text (when not empty) into buffer. False, leaving buffer as it was, while nothing
    // has been allocated through this record.
    QEL_EXPORT bool fill(NAllocStatisticLog::AllocStatisticBuffer& buffer,
                         const std::string& event);
};

// The layout the memory tracker reads, on 32-bit and 64-bit targets alike.
static_assert(offsetof(AllocStatistic, allocCount) == 0 &&
                  offsetof(AllocStatistic, freeCount) == 4 &&
                  offsetof(AllocStatistic, allocBytes) == 8 &&
                  offsetof(AllocStatistic, freeBytes) == 16 &&
                  offsetof(AllocStatistic, seq) == 24 && sizeof(AllocStatistic) == 32,
              "the tracker's binary layout of the counters");

// A counter that fell back to the lock-based atomics of libatomic would put a lock into every
// allocation.
static_assert(std::atomic<std::uint32_t>::is_always_lock_free &&
                  std::atomic<std::uint64_t>::is_always_lock_free,
              "allocation counters must be lock-free");

}  // namespace qel::base::memory
