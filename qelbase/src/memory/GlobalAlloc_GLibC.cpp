/*
 * Reports the process heap as up to two entries of a dump: the library's own allocation counts and
 * the totals that the C library states through malloc_info. Either entry can be missing without
 * holding back the other, and the result is true when at least one was appended.
 */
#include <qel/base/memory/GlobalAlloc_GLibC.h>

#include <malloc.h>
#include <cstdint>
#include <string>

#include <qel/base/memory/AllocStatisticLog.pb.h>

#include "memory/GlobalAllocStatistic.h"
#include "memory/MallocInfo.h"

namespace qel::base::memory::detail {

using NAllocStatisticLog::AllocStatisticBuffer;

GlobalAlloc_GLibC::GlobalAlloc_GLibC() : MemoryStatisticBase("GlobalAlloc") {}

GlobalAlloc_GLibC& GlobalAlloc_GLibC::instance() {
    static GlobalAlloc_GLibC s_Instance;
    return s_Instance;
}

// Name and kind are set even when the result is false, so the buffer is of use only after true.
bool GlobalAlloc_GLibC::fill(AllocStatisticBuffer& buffer, int /*arg*/) {
    buffer.set_name(getName());
    buffer.set_kind(AllocStatisticBuffer::ABSOLUTE);
    return globalAllocStatistic().fill(buffer, std::string());
}

bool GlobalAlloc_GLibC::report(NAllocStatisticLog::AllocStatisticDump& dump, int arg) {
    AllocStatisticBuffer buffer;
    bool appended = false;
    if (fill(buffer, arg)) {
        dump.add_buffers()->CopyFrom(buffer);
        appended = true;
    }
    // The buffer is used again: counters left from the first entry would otherwise appear under
    // malloc_info.
    buffer.Clear();

    MallocInfoTotals totals;
    if (!readMallocInfo(totals) || (totals.current == 0 && totals.max == 0)) {
        return appended;
    }
    buffer.set_name("malloc_info");
    buffer.set_kind(AllocStatisticBuffer::ABSOLUTE);
    if (totals.current != 0) {
        buffer.set_active_bytes(totals.current);
    }
    if (totals.max != 0) {
        buffer.set_max_bytes(totals.max);
    }
    // Drawn only once the totals are in hand, so a report given up above uses no number.
    buffer.set_seq(m_ReportCount.fetch_add(1) + 1);
    buffer.set_instance(reinterpret_cast<std::uintptr_t>(&malloc_info));
    dump.add_buffers()->CopyFrom(buffer);
    return true;
}

}  // namespace qel::base::memory::detail
