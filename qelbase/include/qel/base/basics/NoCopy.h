#pragma once

#include <qel/base/basics/Export.h>

namespace qel::base::basics {

// Base of objects that must not be copied (contexts, limiters, the IPC log classes).
class QEL_EXPORT NoCopy {
protected:
    NoCopy() = default;
    ~NoCopy() = default;

public:
    NoCopy(const NoCopy&) = delete;
    NoCopy& operator=(const NoCopy&) = delete;
};

}  // namespace qel::base::basics
