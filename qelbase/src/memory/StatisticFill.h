#pragma once

#include <cstdint>
#include <string>

namespace NAllocStatisticLog {
class AllocStatisticBuffer;
}

namespace qel::base::memory::detail {

struct CounterValues {
    std::uint32_t seq = 0;
    std::uint32_t allocCount = 0;
    std::uint32_t freeCount = 0;
    std::uint64_t allocBytes = 0;
    std::uint64_t freeBytes = 0;
};

// The statistic fill shared by every record: writes the counters, the active bytes, the
// record's address as instance and the event text (when not empty). False, leaving buffer as it
// was, when nothing was allocated.
bool fillCounters(NAllocStatisticLog::AllocStatisticBuffer& buffer, const CounterValues& values,
                  const void* instance, const std::string& event);

}  // namespace qel::base::memory::detail
