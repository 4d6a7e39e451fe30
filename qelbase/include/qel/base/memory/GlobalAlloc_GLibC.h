#pragma once

#include <atomic>
#include <cstdint>

#include <qel/base/basics/Export.h>
#include <qel/base/memory/MemoryStatisticBase.h>

namespace qel::base::memory::detail {

// The process-wide allocation statistics: the library's global counter record ("GlobalAlloc")
// and the C library's own heap totals from malloc_info ("malloc_info").
class QEL_EXPORT GlobalAlloc_GLibC : public MemoryStatisticBase {
public:
    // The one instance, created on first use and destroyed when the library is unloaded.
    static GlobalAlloc_GLibC& instance();

    // Appends the global record (when anything was recorded) and the C library's heap totals
    // (when it reports any). True when the global record's entry was appended, or, failing
    // that, the heap totals'.
    bool report(NAllocStatisticLog::AllocStatisticDump& dump, int arg) override;
    // The global record as an absolute "GlobalAlloc" statistic; false while nothing was
    // recorded.
    bool fill(NAllocStatisticLog::AllocStatisticBuffer& buffer, int arg) override;

private:
    GlobalAlloc_GLibC();

    // Sequence numbers of the "malloc_info" entries.
    std::atomic<std::uint32_t> m_ReportCount{0};
};

}  // namespace qel::base::memory::detail
