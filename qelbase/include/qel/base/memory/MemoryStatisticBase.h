#pragma once

#include <string>

#include <qel/base/basics/Export.h>

namespace NAllocStatisticLog {
class AllocStatisticBuffer;
class AllocStatisticDump;
}  // namespace NAllocStatisticLog

namespace qel::base::memory {

// A named source of allocation statistics. report() appends the source's entries to a dump;
// fill() writes its one summary into a buffer. The base has nothing to say: both return false.
// The meaning of arg is up to each source.
class QEL_EXPORT MemoryStatisticBase {
public:
    explicit MemoryStatisticBase(std::string name);
    virtual ~MemoryStatisticBase();

    virtual bool report(NAllocStatisticLog::AllocStatisticDump& dump, int arg);
    virtual bool fill(NAllocStatisticLog::AllocStatisticBuffer& buffer, int arg);

    const std::string& getName() const { return m_Name; }

private:
    std::string m_Name;
};

}  // namespace qel::base::memory
