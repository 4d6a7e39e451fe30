#pragma once

#include <cstdint>

#include <qel/base/basics/Export.h>

extern "C" {

// Plain counters of the process-wide allocation record.
struct QelAllocCounts {
    std::uint32_t allocCount;
    std::uint32_t freeCount;
    std::uint64_t allocBytes;
    std::uint64_t freeBytes;
};

// Reads the process-wide record of every allocation made through the library's allocator
// functions; exact while no allocation is in flight. Also for programs that reach the library
// only through the dynamic linker (preloaded, or opened with dlopen) and look this entry point
// up by name.
QEL_EXPORT void qel_memory_global_counts(QelAllocCounts* counts);
}
