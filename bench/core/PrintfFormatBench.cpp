// The record path's printf formatting, side by side with glibc: for each format, a record into
// a message logger that does nothing, the formatter alone, and a bare vsnprintf of the same
// text into a 1024-byte buffer. Then long texts: 1000 bytes, which fit a record, and 1, 2 and
// 4 KiB, which are cut to 1023 bytes and whose bytes past the buffer the formatter only counts.
#include <benchmark/benchmark.h>

#include <stdarg.h>
#include <stddef.h>
#include <stdio.h>

#include <memory>
#include <string>

#include <boost/make_shared.hpp>

#include <qel/base/log/Context.h>
#include <qel/base/log/ContextImplementation.h>
#include <qel/base/log/LogBag.h>

#include "strings/PrintfFormat.h"
#include "support/NullMessageLogger.h"

using namespace qel::base::log;

namespace {

ContextStandard& context() {
    static std::unique_ptr<ContextStandard> instance = [] {
        ContextImplementation::ensureRegistry();
        LogBag::setIMessageLogger(boost::make_shared<qel::test::NullMessageLogger>());
        // DEBUG off, echo off, WARN on.
        return std::make_unique<ContextStandard>("bench::Printf", 0x40E, nullptr);
    }();
    return *instance;
}

constexpr size_t kRecordBuffer = 1024;

__attribute__((noinline)) int viaVsnprintf(char* buffer, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int n = vsnprintf(buffer, kRecordBuffer, format, args);
    va_end(args);
    return n;
}

__attribute__((noinline)) int viaFormatter(char* buffer, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int n = qel::base::strings::formatPrintf(buffer, kRecordBuffer, format, args);
    va_end(args);
    return n;
}

struct FormatCase {
    const char* format;
    void (*record)(ContextStandard&, int);
    int (*vsnprintfOnly)(char*, int);
    int (*formatterOnly)(char*, int);
};

// The arguments change with the iteration so that no call can be folded.
#define QEL_FORMAT_CASE(FORMAT, ...)                                             \
    FormatCase {                                                                 \
        FORMAT, [](ContextStandard& c, int i) { c.warn(FORMAT, __VA_ARGS__); },  \
            [](char* b, int i) { return viaVsnprintf(b, FORMAT, __VA_ARGS__); }, \
            [](char* b, int i) { return viaFormatter(b, FORMAT, __VA_ARGS__); }  \
    }

const FormatCase kCases[] = {
    QEL_FORMAT_CASE("value %d of %d", i, 100),
    QEL_FORMAT_CASE("route %d after %u ms: %s", i, static_cast<unsigned>(i) % 5000U, "eth0 up"),
    QEL_FORMAT_CASE("id %08x flags %#x", static_cast<unsigned>(i) * 2654435761U,
                    static_cast<unsigned>(i) & 0x1FU),
    QEL_FORMAT_CASE("value %5d of %-4d", i % 100000, 100),
    QEL_FORMAT_CASE("temp %.2f C load %.1f%%", 21.5 + (i & 15) * 0.37, (i & 1023) / 10.24),
    QEL_FORMAT_CASE(
        "ptr %p size %zu",
        reinterpret_cast<void*>(0x7f3a12345000ULL + static_cast<size_t>(i & 0xFFFF) * 16),
        static_cast<size_t>(i & 0xFFFFF)),
    QEL_FORMAT_CASE("%s %u %f", "sensor", static_cast<unsigned>(i), i * 0.001 + 1.0 / 3),
};

void BM_Record(benchmark::State& state, const FormatCase* c) {
    ContextStandard& ctx = context();
    int i = 0;
    for (auto _ : state)
        c->record(ctx, i++);
    state.SetItemsProcessed(state.iterations());
}

void BM_Formatter(benchmark::State& state, const FormatCase* c) {
    char buffer[kRecordBuffer];
    int i = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(c->formatterOnly(buffer, i++));
    state.SetItemsProcessed(state.iterations());
}

void BM_Vsnprintf(benchmark::State& state, const FormatCase* c) {
    char buffer[kRecordBuffer];
    int i = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(c->vsnprintfOnly(buffer, i++));
    state.SetItemsProcessed(state.iterations());
}

// A long text as one %s argument, or as the format's own literal with a number at its end.
std::string longText(size_t bytes) {
    std::string text;
    while (text.size() < bytes)
        text += "reading sector " + std::to_string(text.size()) + " of the journal; ";
    text.resize(bytes);
    return text;
}

void BM_LongRecordArgument(benchmark::State& state) {
    const std::string text = longText(static_cast<size_t>(state.range(0)));
    ContextStandard& ctx = context();
    int i = 0;
    for (auto _ : state)
        ctx.warn("%d: %s", i++, text.c_str());
    state.SetItemsProcessed(state.iterations());
}

void BM_LongVsnprintfArgument(benchmark::State& state) {
    const std::string text = longText(static_cast<size_t>(state.range(0)));
    char buffer[kRecordBuffer];
    int i = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(viaVsnprintf(buffer, "%d: %s", i++, text.c_str()));
    state.SetItemsProcessed(state.iterations());
}

void BM_LongRecordFormat(benchmark::State& state) {
    const std::string format = longText(static_cast<size_t>(state.range(0))) + " %d";
    ContextStandard& ctx = context();
    int i = 0;
    for (auto _ : state)
        ctx.warn(format.c_str(), i++);
    state.SetItemsProcessed(state.iterations());
}

void BM_LongVsnprintfFormat(benchmark::State& state) {
    const std::string format = longText(static_cast<size_t>(state.range(0))) + " %d";
    char buffer[kRecordBuffer];
    int i = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(viaVsnprintf(buffer, format.c_str(), i++));
    state.SetItemsProcessed(state.iterations());
}

const bool kRegistered = [] {
    for (const FormatCase& c : kCases) {
        std::string name = c.format;
        for (char& ch : name)
            if (ch == ' ')
                ch = '_';  // one word in the report's columns
        benchmark::RegisterBenchmark(("BM_Record/" + name).c_str(), BM_Record, &c);
        benchmark::RegisterBenchmark(("BM_Formatter/" + name).c_str(), BM_Formatter, &c);
        benchmark::RegisterBenchmark(("BM_Vsnprintf/" + name).c_str(), BM_Vsnprintf, &c);
    }
    for (auto* bench : {&BM_LongRecordArgument, &BM_LongVsnprintfArgument, &BM_LongRecordFormat,
                        &BM_LongVsnprintfFormat}) {
        const char* name = bench == &BM_LongRecordArgument      ? "BM_LongRecordArgument"
                           : bench == &BM_LongVsnprintfArgument ? "BM_LongVsnprintfArgument"
                           : bench == &BM_LongRecordFormat      ? "BM_LongRecordFormat"
                                                                : "BM_LongVsnprintfFormat";
        benchmark::RegisterBenchmark(name, bench)->Arg(1000)->Arg(1024)->Arg(2048)->Arg(4096);
    }
    return true;
}();

}  // namespace

BENCHMARK_MAIN();
