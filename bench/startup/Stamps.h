// What a start-up program tells the driver: CLOCK_MONOTONIC stamps in nanoseconds, written as
// one block to descriptor 3 when the driver opened it. The driver takes its own stamp just
// before it starts the program, on the same clock.
#pragma once

#include <fcntl.h>
#include <stdint.h>
#include <time.h>
#include <unistd.h>

#include <initializer_list>

namespace startup {

constexpr int kStampDescriptor = 3;
constexpr int kMaxStamps = 8;

inline uint64_t stampNs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000ULL + static_cast<uint64_t>(ts.tv_nsec);
}

// Started by hand, without descriptor 3, a program reports nothing and fails nothing.
inline void reportStamps(std::initializer_list<uint64_t> stamps) {
    if (fcntl(kStampDescriptor, F_GETFD) == -1)
        return;
    uint64_t block[kMaxStamps] = {};
    int n = 0;
    for (uint64_t stamp : stamps) {
        if (n < kMaxStamps)
            block[n++] = stamp;
    }
    const ssize_t wanted = static_cast<ssize_t>(sizeof(uint64_t)) * n;
    if (write(kStampDescriptor, block, static_cast<size_t>(wanted)) != wanted)
        _exit(3);
}

}  // namespace startup
