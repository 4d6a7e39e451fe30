/*
 * Keeps a statistic source's name and provides report and fill bodies that leave their arguments
 * untouched and return false, meaning that nothing was added.
 */
#include <qel/base/memory/MemoryStatisticBase.h>

#include <utility>

namespace qel::base::memory {

MemoryStatisticBase::MemoryStatisticBase(std::string name) : m_Name(std::move(name)) {}

MemoryStatisticBase::~MemoryStatisticBase() = default;

bool MemoryStatisticBase::report(NAllocStatisticLog::AllocStatisticDump& /*dump*/, int /*arg*/) {
    return false;
}

bool MemoryStatisticBase::fill(NAllocStatisticLog::AllocStatisticBuffer& /*buffer*/, int /*arg*/) {
    return false;
}

}  // namespace qel::base::memory
