#pragma once

#include <stdint.h>

// Clocks the tests drive. Internal: not installed and not exported; tests reach them through
// the internal archive.
namespace qel::base::log::testclocks {

// Replaces the announcement clock (milliseconds plus one; null restores the monotonic clock).
void setAnnounceClock(uint32_t (*clock)());
// Replaces the millisecond clock of every LimitByTime (null restores the monotonic clock).
void setLimiterClock(uint64_t (*clock)());

}  // namespace qel::base::log::testclocks
