// Cost of a malloc/free pair, and of a large calloc/free pair, through the library's allocator
// functions against the C library's own allocator, in the same process. The executable links
// the shared library, so its malloc, calloc and free are the interposed ones; __libc_malloc,
// __libc_calloc and __libc_free are the C library's.

#include <cstddef>
#include <cstdlib>

#include <benchmark/benchmark.h>

#ifdef QEL_BENCH_THREAD_RECORDS
#include "memory/StandInTracker.h"
#endif

extern "C" {
void* __libc_malloc(size_t size) noexcept;
void* __libc_calloc(size_t count, size_t size) noexcept;
void __libc_free(void* ptr) noexcept;
}

namespace {

// Called through these so that the compiler cannot drop the pairs.
void* (*volatile g_Malloc)(std::size_t) = &std::malloc;
void (*volatile g_Free)(void*) = &std::free;
void* (*volatile g_LibcMalloc)(std::size_t) = &__libc_malloc;
void (*volatile g_LibcFree)(void*) = &__libc_free;
void* (*volatile g_Calloc)(std::size_t, std::size_t) = &std::calloc;
void* (*volatile g_LibcCalloc)(std::size_t, std::size_t) = &__libc_calloc;

template <void* (*volatile* Malloc)(std::size_t), void (*volatile* Free)(void*)>
void mallocFreePair(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    void* (*allocate)(std::size_t) = *Malloc;
    void (*release)(void*) = *Free;
    for (auto _ : state) {
        void* block = allocate(size);
        benchmark::DoNotOptimize(block);
        release(block);
    }
#ifdef QEL_BENCH_THREAD_RECORDS
    // Every thread must have had its record; this also keeps the stand-in tracker among the
    // libraries the program needs.
    if (standin_thrmem_current() == nullptr) {
        state.SkipWithError("thread without statistic record");
    }
#endif
}

void BM_InterposedPair(benchmark::State& state) {
    mallocFreePair<&g_Malloc, &g_Free>(state);
}

void BM_LibcPair(benchmark::State& state) {
    mallocFreePair<&g_LibcMalloc, &g_LibcFree>(state);
}

// A block far above the mapping threshold: the kernel hands out zeroed pages, and nothing
// needs clearing or becomes resident until the caller writes.
template <void* (*volatile* Calloc)(std::size_t, std::size_t), void (*volatile* Free)(void*)>
void callocFreePair(benchmark::State& state) {
    const auto size = static_cast<std::size_t>(state.range(0));
    for (auto _ : state) {
        void* block = (*Calloc)(1, size);
        benchmark::DoNotOptimize(block);
        (*Free)(block);
    }
}

void BM_InterposedCallocHuge(benchmark::State& state) {
    callocFreePair<&g_Calloc, &g_Free>(state);
}

void BM_LibcCallocHuge(benchmark::State& state) {
    callocFreePair<&g_LibcCalloc, &g_LibcFree>(state);
}

BENCHMARK(BM_LibcPair)->Arg(16)->Arg(256)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_InterposedPair)->Arg(16)->Arg(256)->Threads(1)->Threads(8)->UseRealTime();
BENCHMARK(BM_LibcCallocHuge)->Arg(64 << 20)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_InterposedCallocHuge)->Arg(64 << 20)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
