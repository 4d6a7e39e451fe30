#pragma once

#include <iosfwd>

#include <qel/base/basics/Export.h>

namespace NAllocStatisticLog {
class AllocStatisticBuffer;
}

namespace qel::base::memory {

// Writes the set fields of buffer as one line of "Label: value; " parts (no line end). True when
// anything besides the kind was written.
QEL_EXPORT bool writeAllocStatistic(std::ostream& out,
                                    const NAllocStatisticLog::AllocStatisticBuffer& buffer);

}  // namespace qel::base::memory

namespace NAllocStatisticLog {

// The text form of writeAllocStatistic, for streaming a buffer into a log line.
QEL_EXPORT std::ostream& operator<<(std::ostream& out, const AllocStatisticBuffer& buffer);

}  // namespace NAllocStatisticLog
