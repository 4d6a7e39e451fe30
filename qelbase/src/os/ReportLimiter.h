#pragma once

#include <stdint.h>

#include <qel/base/log/Limiter.h>

#include "os/Clock.h"

namespace qel::base::os {

// Passes up to `burst` records in each window of `intervalMs` milliseconds (a window opens with
// the first record after the previous one closed). Reports of routine events, a client that
// connects or goes, all show while they are few; a peer that repeats such an event thousands of
// times a second costs a few records a second. The first record shown after some were left out
// says how many.
class ReportLimiter : public log::Limiter {
public:
    ReportLimiter(unsigned int burst, unsigned int intervalMs,
                  uint64_t (*clock)() = &clock::monotonicMilliseconds);

    bool shouldSuppress(const char* text) override;
    // Records left out since the limiter was made.
    unsigned long leftOut() const;

private:
    const unsigned int m_Burst;
    const unsigned int m_Interval;
    uint64_t (*const m_Clock)();
    uint64_t m_WindowStart;
    unsigned int m_InWindow;
    unsigned long m_LeftOutSinceShown;
    unsigned long m_LeftOut;
};

}  // namespace qel::base::os
