#pragma once

#include <stdint.h>
#include <time.h>

// The monotonic clock in the units the library uses. clock_gettime(CLOCK_MONOTONIC) is served
// by the vDSO on Linux, so none of these enters the kernel.
namespace qel::base::os::clock {

inline uint64_t monotonicNanoseconds() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ULL + static_cast<uint64_t>(ts.tv_nsec);
}

// Record timestamps: units of 100 microseconds.
inline uint64_t timestamp100us() {
    return monotonicNanoseconds() / 100000ULL;
}

// Durations, announcement times and storage-header times: milliseconds.
inline uint64_t monotonicMilliseconds() {
    return monotonicNanoseconds() / 1000000ULL;
}

// Performance measurements: microseconds with a resolution of 10 microseconds.
inline uint64_t monotonicMicroseconds10() {
    return monotonicNanoseconds() / 10000ULL * 10ULL;
}

// Fragment ids: the clock in units of 10 microseconds.
inline uint64_t monotonic10us() {
    return monotonicNanoseconds() / 10000ULL;
}

}  // namespace qel::base::os::clock
