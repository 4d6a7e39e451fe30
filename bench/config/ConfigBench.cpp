// The walks over configurations must stay linear in their size: loading N sections, rebuilding
// the merged view over a chain that holds them, a snapshot of the chain, ConfigurationImpl::add,
// a walk by index, Section::getValues of a section with N keys, and substitutions of N
// references in one value. items_per_second that stays flat from N = 10^3 to 10^5 shows it.
// Boost's INI reader parses the same text as a peer.
#include <benchmark/benchmark.h>

#include <sstream>
#include <string>

#include <boost/make_shared.hpp>
#include <boost/property_tree/ini_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <qel/base/config/Configuration.h>
#include <qel/base/config/ConfigurationImpl.h>
#include <qel/base/config/Section.h>
#include <qel/base/log/IContext.h>
#include <qel/base/log/IMessageLogger.h>
#include <qel/base/log/LogBag.h>
#include <qel/base/log/ProcessState.h>
#include "support/NullMessageLogger.h"

using namespace qel::base;

namespace {

// The library's own records (chain changes, KPI batches) go nowhere and print nothing.
void quiet() {
    // The function-local static runs the lambda once, however many benchmarks call quiet(), so the
    // mask and the logger are in place before the first measured loop and are not set again.
    static const bool done = [] {
        log::state::setOutputMask(log::IContext::DEFAULT_MASK & ~log::IContext::MASK_ECHO);
        log::LogBag::setIMessageLogger(boost::make_shared<qel::test::NullMessageLogger>());
        return true;
    }();
    benchmark::DoNotOptimize(done);
}

// Pads to seven digits, so 42 becomes "0000042" and names and values have the same length at every
// size. i must lie in 0 to 9999999: with an eighth digit the unsigned 7 - digits.size() wraps to a
// huge count and std::string throws.
std::string number(int64_t i) {
    std::string digits = std::to_string(i);
    return std::string(7 - digits.size(), '0') + digits;
}

// n sections of one key each.
std::string sectionsText(int64_t n) {
    std::string text;
    // Each pass adds 35 bytes, 17 for the section line and 18 for the key line, so n = 1000 gives
    // 35,000 bytes and the input itself grows linearly.
    for (int64_t i = 0; i < n; ++i)
        text += "[section" + number(i) + "]\nkey=value " + number(i) + "\n";
    return text;
}

boost::shared_ptr<config::IConfiguration> configurationOf(int64_t n) {
    auto configuration = config::IConfiguration::create();
    configuration->loadString(sectionsText(n));
    return configuration;
}

// Called after the loop, when iterations() is final: 50 iterations at size 1000 report 50,000
// items.
void perItem(benchmark::State& state) {
    state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_LoadSections(benchmark::State& state) {
    quiet();
    const std::string text = sectionsText(state.range(0));
    // The text is built before the loop; creating the configuration, loading it and releasing it
    // at the end of the body are all timed.
    for (auto _ : state) {
        auto configuration = config::IConfiguration::create();
        configuration->loadString(text);
        benchmark::DoNotOptimize(configuration.get());
    }
    perItem(state);
}

void BM_PeerPropertyTreeIni(benchmark::State& state) {
    const std::string text = sectionsText(state.range(0));
    for (auto _ : state) {
        // read_ini consumes the stream, so each pass needs a new one, and copying the text into it
        // counts towards the peer's time.
        std::istringstream in(text);
        boost::property_tree::ptree tree;
        boost::property_tree::ini_parser::read_ini(in, tree);
        benchmark::DoNotOptimize(tree.size());
    }
    perItem(state);
}

// Two rebuilds of the merged view per iteration: adding the configuration and removing it.
void BM_MergedViewRebuild(benchmark::State& state) {
    quiet();
    config::Configuration::clear();
    const auto external = configurationOf(state.range(0));
    // Each iteration leaves the chain as it found it, so the next one starts from the same state.
    // perItem counts the sections once although both calls are timed, so the rate is for a pair of
    // rebuilds, not for one.
    for (auto _ : state) {
        config::Configuration::setPointer(external);
        config::Configuration::removePointer(external);
    }
    perItem(state);
}

void BM_Snapshot(benchmark::State& state) {
    quiet();
    config::Configuration::clear();
    const auto external = configurationOf(state.range(0));
    config::Configuration::setPointer(external);
    // The temporary returned by snapshot() lives until the end of the statement, so its release is
    // timed too.
    for (auto _ : state)
        benchmark::DoNotOptimize(config::Configuration::snapshot().get());
    // The chain is reached through static calls and outlives this function; without the removal,
    // external would stay in it for later benchmarks.
    config::Configuration::removePointer(external);
    perItem(state);
}

void BM_Add(benchmark::State& state) {
    quiet();
    const auto other = configurationOf(state.range(0));
    for (auto _ : state) {
        // A new target per iteration keeps the sections of an earlier add from being there
        // already; other is built once, outside the timing.
        auto configuration = boost::make_shared<config::ConfigurationImpl>();
        configuration->add(other);
        benchmark::DoNotOptimize(configuration.get());
    }
    perItem(state);
}

void BM_IndexWalk(benchmark::State& state) {
    quiet();
    const auto configuration = configurationOf(state.range(0));
    for (auto _ : state) {
        const int count = configuration->getSectionCount();
        for (int i = 0; i < count; ++i)
            benchmark::DoNotOptimize(configuration->getSection(i).second.get());
    }
    perItem(state);
}

void BM_GetValues(benchmark::State& state) {
    quiet();
    std::string text = "[big]\n";
    // One section with many keys, the reverse of sectionsText: the size now counts keys.
    for (int64_t i = 0; i < state.range(0); ++i)
        text += "key" + number(i) + "=" + number(i) + "\n";
    auto configuration = config::IConfiguration::create();
    configuration->loadString(text);
    const config::Section section(configuration->getSection("big"));
    for (auto _ : state)
        benchmark::DoNotOptimize(section.getValues().size());
    perItem(state);
}

void substitutions(benchmark::State& state, const std::string& reference) {
    quiet();
    std::string text = "r=1\nk=";
    for (int64_t i = 0; i < state.range(0); ++i)
        text += reference;
    // Only creating, loading and releasing are timed; k is not read back. With "${r}" and n =
    // 1000, the value of k is 4,000 characters long.
    for (auto _ : state) {
        auto configuration = config::IConfiguration::create();
        configuration->loadString(text);
        benchmark::DoNotOptimize(configuration.get());
    }
    perItem(state);
}

void BM_PercentPercent(benchmark::State& state) {
    substitutions(state, "%%");
}

void BM_References(benchmark::State& state) {
    substitutions(state, "${r}");
}

// Each Arg becomes range(0) of one run. From 1000 to 100000 a linear walk takes about 100 times as
// long, a quadratic one about 10,000 times.
void sizes(benchmark::internal::Benchmark* b) {
    for (int64_t n : {1000, 10000, 40000, 100000})
        b->Arg(n);
    b->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_LoadSections)->Apply(sizes);
BENCHMARK(BM_PeerPropertyTreeIni)->Apply(sizes);
BENCHMARK(BM_MergedViewRebuild)->Apply(sizes);
BENCHMARK(BM_Snapshot)->Apply(sizes);
BENCHMARK(BM_Add)->Apply(sizes);
BENCHMARK(BM_IndexWalk)->Apply(sizes);
BENCHMARK(BM_GetValues)->Apply(sizes);
BENCHMARK(BM_PercentPercent)->Apply(sizes);
BENCHMARK(BM_References)->Apply(sizes);

}  // namespace

BENCHMARK_MAIN();
