/*
 * Copies allocation counters into a protobuf buffer for logging. The member function reads the
 * atomics into plain values, and the shared helper turns those into fields.
 */
#include <qel/base/memory/AllocStatistic.h>

#include <cstdint>

#include <qel/base/memory/AllocStatisticLog.pb.h>

#include "memory/StatisticFill.h"

namespace qel::base::memory {

namespace detail {

bool fillCounters(NAllocStatisticLog::AllocStatisticBuffer& buffer, const CounterValues& values,
                  const void* instance, const std::string& event) {
    // Without a single allocation the buffer stays untouched, and false tells the caller there is
    // nothing to report.
    if (values.allocCount == 0) {
        return false;
    }
    buffer.set_seq(values.seq);
    buffer.set_alloc_count(values.allocCount);
    buffer.set_free_count(values.freeCount);
    buffer.set_alloc_bytes(values.allocBytes);
    buffer.set_free_bytes(values.freeBytes);
    buffer.set_active_bytes(values.allocBytes - values.freeBytes);
    buffer.set_instance(reinterpret_cast<std::uintptr_t>(instance));
    if (!event.empty()) {
        buffer.set_event(event);
    }
    return true;
}

}  // namespace detail

bool AllocStatistic::fill(NAllocStatisticLog::AllocStatisticBuffer& buffer,
                          const std::string& event) {
    detail::CounterValues values;
    // fetch_add() returns the previous value, hence the + 1. The number is used up even when
    // fillCounters() then returns false, so reported numbers can have gaps.
    values.seq = seq.fetch_add(1) + 1;
    values.allocCount = allocCount.load();
    values.freeCount = freeCount.load();
    values.allocBytes = allocBytes.load();
    values.freeBytes = freeBytes.load();
    return detail::fillCounters(buffer, values, this, event);
}

}  // namespace qel::base::memory
