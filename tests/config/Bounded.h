#pragma once

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <string>

#include "support/ChildProcess.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QEL_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QEL_TEST_SANITIZED 1
#endif
#endif

namespace qel::test {

// What one bounded run may use.
struct Bounds {
    std::chrono::seconds time;
    size_t memoryMiB;
};

namespace detail {

#ifdef QEL_TEST_SANITIZED
// AddressSanitizer keeps up to 256 MiB of freed blocks resident before reusing them.
constexpr size_t kQuarantineMiB = 256;
#else
constexpr size_t kQuarantineMiB = 0;
#endif

inline long peakResidentKiB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// The address space the process has mapped now, in bytes.
inline size_t mappedBytes() {
    unsigned long pages = 0;
    if (FILE* statm = fopen("/proc/self/statm", "r")) {
        if (fscanf(statm, "%lu", &pages) != 1)
            pages = 0;
        fclose(statm);
    }
    return pages * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

}  // namespace detail

// Runs body in a child process of its own, which must end within bounds.time and whose peak
// resident memory may grow by at most bounds.memoryMiB while body runs; expectations inside
// body count as usual. Outside the sanitizers (which reserve huge shadow areas) the child's
// address space is capped at four times the memory bound beyond what it had, so that runaway
// growth ends in a failed allocation instead of in the machine's swap.
inline void expectBounded(const Bounds& bounds, const std::function<void()>& body) {
    const ChildResult result = runInChild(
        [&] {
#ifndef QEL_TEST_SANITIZED
            const rlim_t cap = detail::mappedBytes() + 4 * (bounds.memoryMiB << 20);
            const rlimit limit{cap, cap};
            setrlimit(RLIMIT_AS, &limit);
#endif
            const long before = detail::peakResidentKiB();
            body();
            const long grownMiB = (detail::peakResidentKiB() - before) / 1024;
            EXPECT_LE(grownMiB, static_cast<long>(bounds.memoryMiB + detail::kQuarantineMiB))
                << "peak memory growth";
            return 0;
        },
        bounds.time);
    EXPECT_FALSE(result.timedOut) << "did not end within " << bounds.time.count() << " s";
    EXPECT_EQ(result.signal, 0) << result.err;
    EXPECT_EQ(result.status, 0) << result.out << result.err;
}

}  // namespace qel::test
