/*
 * Counts records against a per-window allowance under a lock, and lets the next one shown tell how
 * many were held back.
 */
#include "os/ReportLimiter.h"

#include <stdio.h>

namespace qel::base::os {

// A burst of 0 becomes 1, as otherwise no record would ever pass.
ReportLimiter::ReportLimiter(unsigned int burst, unsigned int intervalMs, uint64_t (*clock)())
    : m_Burst(burst > 0 ? burst : 1),
      m_Interval(intervalMs),
      m_Clock(clock),
      m_WindowStart(0),
      m_InWindow(0),
      m_LeftOutSinceShown(0),
      m_LeftOut(0) {}

bool ReportLimiter::shouldSuppress(const char*) {
    ScopedLock lock(m_Mutex);
    const uint64_t now = m_Clock();
    // The count is 0 only before the first record, which thus opens a window whatever the clock
    // reads.
    if (m_InWindow == 0 || now - m_WindowStart >= m_Interval) {
        m_WindowStart = now;
        m_InWindow = 0;
    }
    if (m_InWindow >= m_Burst) {
        ++m_LeftOutSinceShown;
        ++m_LeftOut;
        m_Suppressed = true;
        return true;
    }
    ++m_InWindow;
    m_Description.clear();
    // With a burst of 2, five records in one window leave out 3, which the next window's first
    // record reports.
    if (m_LeftOutSinceShown > 0) {
        char text[64];
        snprintf(text, sizeof text, "%lu like it left out", m_LeftOutSinceShown);
        m_Description = text;
    }
    m_LeftOutSinceShown = 0;
    m_Suppressed = false;
    return false;
}

unsigned long ReportLimiter::leftOut() const {
    ScopedLock lock(m_Mutex);
    return m_LeftOut;
}

}  // namespace qel::base::os
