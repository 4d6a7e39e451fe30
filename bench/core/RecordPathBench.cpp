// The cost of the record path up to the message logger: a disabled level test, an enabled
// printf record into a message logger that does nothing, and a bare vsnprintf of the same text.
#include <benchmark/benchmark.h>

#include <stdarg.h>
#include <stdio.h>

#include <memory>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>

#include <qel/base/log/Context.h>
#include <qel/base/log/ContextImplementation.h>
#include <qel/base/log/IMessageLogger.h>
#include <qel/base/log/LogBag.h>

#include "support/NullMessageLogger.h"

using namespace qel::base::log;
using qel::test::NullMessageLogger;

namespace {

constexpr int kMaxThreads = 8;

struct Setup {
    Setup() {
        ContextImplementation::ensureRegistry();
        LogBag::setIMessageLogger(boost::make_shared<NullMessageLogger>());
        for (int i = 0; i < kMaxThreads; ++i) {
            const std::string name = "bench::Context" + std::to_string(i);
            // DEBUG off, echo off: the disabled case is DEBUG, the enabled case WARN.
            contexts.push_back(std::make_unique<ContextStandard>(name.c_str(), 0x40E, nullptr));
        }
    }
    std::vector<std::unique_ptr<ContextStandard> > contexts;
};

Setup& setup() {
    static Setup instance;
    return instance;
}

void BM_DisabledLevel(benchmark::State& state) {
    ContextStandard& context = *setup().contexts[static_cast<size_t>(state.thread_index())];
    int i = 0;
    for (auto _ : state) {
        context.debug("value %d of %d", i, 100);
        ++i;
    }
}
BENCHMARK(BM_DisabledLevel)->Threads(1)->Threads(8)->UseRealTime();

void BM_EnabledRecordIntoNullLogger(benchmark::State& state) {
    ContextStandard& context = *setup().contexts[static_cast<size_t>(state.thread_index())];
    int i = 0;
    for (auto _ : state) {
        context.warn("value %d of %d", i, 100);
        ++i;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EnabledRecordIntoNullLogger)->Threads(1)->Threads(8)->UseRealTime();

__attribute__((noinline)) int formatLikeTheLibrary(char* buffer, size_t size, const char* format,
                                                   ...) {
    va_list args;
    va_start(args, format);
    const int n = vsnprintf(buffer, size, format, args);
    va_end(args);
    return n;
}

void BM_BareVsnprintf(benchmark::State& state) {
    char buffer[1124];
    int i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(formatLikeTheLibrary(buffer, 1024, "value %d of %d", i, 100));
        ++i;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BareVsnprintf)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
