#pragma once

// Helpers for tests that watch the library's allocator functions at work.

#include <malloc.h>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <qel/base/memory/AllocStatistic.h>
#include <qel/base/memory/GlobalAllocCounts.h>

#include "memory/BlockFooter.h"
#include "memory/LibcChunk.h"

namespace qel::base::memory::test {

// A plain copy of a record's counters.
struct Counts {
    std::uint32_t allocCount = 0;
    std::uint32_t freeCount = 0;
    std::uint64_t allocBytes = 0;
    std::uint64_t freeBytes = 0;

    friend Counts operator-(const Counts& a, const Counts& b) {
        return {a.allocCount - b.allocCount, a.freeCount - b.freeCount, a.allocBytes - b.allocBytes,
                a.freeBytes - b.freeBytes};
    }
    friend bool operator==(const Counts& a, const Counts& b) {
        return a.allocCount == b.allocCount && a.freeCount == b.freeCount &&
               a.allocBytes == b.allocBytes && a.freeBytes == b.freeBytes;
    }
};

inline Counts countsOf(const AllocStatistic* record) {
    return {record->allocCount.load(), record->freeCount.load(), record->allocBytes.load(),
            record->freeBytes.load()};
}

inline Counts countsOf(const QelAllocCounts& counts) {
    return {counts.allocCount, counts.freeCount, counts.allocBytes, counts.freeBytes};
}

// The process-wide record, for executables that link the shared library.
inline Counts globalCounts() {
    QelAllocCounts counts;
    qel_memory_global_counts(&counts);
    return countsOf(counts);
}

// The allocator is called through these so that the compiler can neither drop a malloc/free
// pair nor merge or move calls across the counter reads around them.
inline void* (*volatile g_Malloc)(std::size_t) = &std::malloc;
inline void* (*volatile g_Calloc)(std::size_t, std::size_t) = &std::calloc;
inline void* (*volatile g_Realloc)(void*, std::size_t) = &std::realloc;
inline void (*volatile g_Free)(void*) = &std::free;

// The usable size of the C library's chunk, footer included: what the records count. (The
// interposed malloc_usable_size reports what the caller may use, without the footer.)
inline std::size_t chunkUsable(void* block) {
    return detail::libcUsableSize(block);
}

// The footer words at the end of a block's chunk, whatever they hold.
inline detail::BlockFooter footerOf(void* block) {
    detail::BlockFooter footer;
    const std::size_t usable = chunkUsable(block);
    std::memcpy(&footer, static_cast<unsigned char*>(block) + usable - sizeof(footer),
                sizeof(footer));
    return footer;
}

inline bool hasFooterOf(void* block, const AllocStatistic* owner) {
    const detail::BlockFooter footer = footerOf(block);
    return footer.tag == (reinterpret_cast<std::uintptr_t>(block) ^ detail::kFooterMarker) &&
           footer.owner == owner;
}

inline bool hasAnyFooter(void* block) {
    const detail::BlockFooter footer = footerOf(block);
    return footer.tag == (reinterpret_cast<std::uintptr_t>(block) ^ detail::kFooterMarker);
}

}  // namespace qel::base::memory::test
