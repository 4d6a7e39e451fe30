// Stand-in for the memory tracker's thread records: every thread gets a structure from a fixed
// pool (enough for the tests and benchmarks, which start a few thousand threads at most), with
// the statistic counters 40 bytes in. Records are never released, so they outlive
// every block tagged with them. No heap of its own: the pool is static.

#include <atomic>
#include <cstddef>
#include <cstdlib>

#include <qel/base/memory/AllocStatistic.h>

#include "StandInTracker.h"

using qel::base::memory::AllocStatistic;

namespace {

// A cache line (or two) per thread, as separately allocated structures would have: threads
// sharing a line would slow each other down on every counter update.
struct alignas(64) ThreadStructure {
    unsigned char trackerHeader[40];
    AllocStatistic statistic;
};
static_assert(offsetof(ThreadStructure, statistic) == 40, "counters must begin 40 bytes in");

constexpr unsigned kPoolSize = 4096;
ThreadStructure g_Pool[kPoolSize];
std::atomic<unsigned> g_Created{0};
std::atomic<unsigned> g_Requests{0};
std::atomic<unsigned> g_FailNext{0};

thread_local AllocStatistic* t_Mine __attribute__((tls_model("initial-exec"))) = nullptr;

bool takeFailure() {
    unsigned pending = g_FailNext.load();
    while (pending > 0 && !g_FailNext.compare_exchange_weak(pending, pending - 1)) {
    }
    return pending > 0;
}

// Keeps the allocation below from being dropped by the compiler.
void* (*volatile g_Malloc)(std::size_t) = &std::malloc;

}  // namespace

extern "C" {

QEL_STANDIN_EXPORT void* thrmem_createAllocStatistic(void) {
    g_Requests.fetch_add(1);
    // A real tracker allocates while it sets up a thread: that must come back through the
    // library's malloc without recursing into record creation.
    std::free(g_Malloc(24));
    if (takeFailure()) {
        return nullptr;
    }
    const unsigned index = g_Created.fetch_add(1);
    if (index >= kPoolSize) {
        return nullptr;
    }
    t_Mine = &g_Pool[index].statistic;
    return &g_Pool[index];
}

AllocStatistic* standin_thrmem_current(void) {
    return t_Mine;
}

unsigned standin_thrmem_created(void) {
    return g_Created.load();
}

unsigned standin_thrmem_requests(void) {
    return g_Requests.load();
}

void standin_thrmem_fail_next(unsigned count) {
    g_FailNext.store(count);
}
}
