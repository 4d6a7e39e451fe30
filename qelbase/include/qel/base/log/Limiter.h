#pragma once

#include <string>

#include <qel/base/basics/Export.h>
#include <qel/base/basics/NoCopy.h>
#include <qel/base/os/Mutex.h>

namespace qel::base::log {

// Optional per-call filter of a text record.
//
// Thread safety: shouldSuppress and description take the limiter's own mutex. The record path
// additionally calls shouldSuppress under the process-wide echo mutex, so one limiter sees the
// texts of all threads one at a time.
class QEL_EXPORT Limiter : private basics::NoCopy {
public:
    Limiter();
    virtual ~Limiter();

    // True means: drop the record.
    virtual bool shouldSuppress(const char* text) = 0;
    // The summary attached to the record that passes now (often empty).
    virtual std::string description() const;

protected:
    bool m_Suppressed;
    std::string m_Description;
    mutable os::Mutex m_Mutex;
};

}  // namespace qel::base::log
