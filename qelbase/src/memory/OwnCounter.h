#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include <qel/base/memory/AllocStatistic.h>

namespace qel::base::memory::detail {

// Adds to a counter that no other thread writes: a plain load and store instead of a locked
// read-modify-write. Other threads may read it at any time and see a whole value, the old one
// or the new one.
template <typename T, typename V>
inline void addOwn(std::atomic<T>& counter, V value) noexcept {
    counter.store(counter.load(std::memory_order_relaxed) + static_cast<T>(value),
                  std::memory_order_relaxed);
}

// recordAlloc / recordFree for a record whose counters of that kind only the calling thread
// writes.
inline void recordOwnAlloc(AllocStatistic& record, std::size_t size) noexcept {
    addOwn(record.allocCount, 1u);
    addOwn(record.allocBytes, size);
}

inline void recordOwnFree(AllocStatistic& record, std::size_t size) noexcept {
    addOwn(record.freeCount, 1u);
    addOwn(record.freeBytes, size);
}

}  // namespace qel::base::memory::detail
