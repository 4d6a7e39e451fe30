// Creating and destroying many contexts: the registry's tables must not make either cost grow
// with the number of contexts that exist (10,000 against 100,000 should take about ten times as
// long, not a hundred).
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>

#include <qel/base/log/Context.h>
#include <qel/base/log/ContextImplementation.h>
#include <qel/base/log/IMessageLogger.h>
#include <qel/base/log/LogBag.h>
#include <qel/base/log/ProcessState.h>

#include "support/NullMessageLogger.h"

using namespace qel::base::log;
using qel::test::NullMessageLogger;

namespace {

void setUp() {
    static const bool done = [] {
        // 100,000 names give a few hundred id collisions, each an ERROR record: not echoed.
        state::setOutputMask(0x400);
        ContextImplementation::ensureRegistry();
        LogBag::setIMessageLogger(boost::make_shared<NullMessageLogger>());
        return true;
    }();
    (void)done;
}

// Creates N resolved contexts (distinct names, as in a large process) and destroys them again,
// in creation order; the figure is the whole batch.
void BM_ContextsCreatedAndDestroyed(benchmark::State& state) {
    setUp();
    const size_t count = static_cast<size_t>(state.range(0));
    std::vector<std::string> names;
    names.reserve(count);
    for (size_t i = 0; i < count; ++i)
        names.push_back("bench::table::Context" + std::to_string(i));
    for (auto _ : state) {
        std::vector<std::unique_ptr<ContextStandard> > contexts;
        contexts.reserve(count);
        for (const std::string& name : names)
            contexts.push_back(std::make_unique<ContextStandard>(name.c_str(), 0x400, nullptr));
        contexts.clear();
    }
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(count));
}
BENCHMARK(BM_ContextsCreatedAndDestroyed)
    ->Arg(10000)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
