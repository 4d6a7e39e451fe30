#include <qel/base/memory/AllocStatistic.h>

#include <cstdint>

#include <qel/base/memory/AllocStatisticLog.pb.h>

namespace qel::base::memory {

// Constant-initialised: the allocator functions may update it before any static constructor of
// the process runs, so it must not depend on one.
AllocStatistic g_GlobalAllocStatistic;

bool AllocStatistic::fill(NAllocStatisticLog::AllocStatisticBuffer& buffer,
                          const std::string& event) {
    const std::uint32_t reportSeq = seq.fetch_add(1) + 1;
    const std::uint32_t allocs = allocCount.load();
    const std::uint32_t frees = freeCount.load();
    if (allocs == 0) {
        return false;
    }
    const std::uint64_t allocated = allocBytes.load();
    const std::uint64_t freed = freeBytes.load();
    buffer.set_seq(reportSeq);
    buffer.set_alloc_count(allocs);
    buffer.set_free_count(frees);
    buffer.set_alloc_bytes(allocated);
    buffer.set_free_bytes(freed);
    buffer.set_active_bytes(allocated - freed);
    buffer.set_instance(reinterpret_cast<std::uintptr_t>(this));
    if (!event.empty()) {
        buffer.set_event(event);
    }
    return true;
}

}  // namespace qel::base::memory

const qel::base::memory::AllocStatistic* qel_memory_global_statistic(void) {
    return &qel::base::memory::g_GlobalAllocStatistic;
}
