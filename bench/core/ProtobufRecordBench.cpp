// The cost of one small protobuf record through the callback output (serialization, the
// compression attempt, encoding, framing), side by side with what bounds it: a text record of
// the same size through the same output, and zlib's one-shot compress2 of the same bytes, which
// sets up and releases a compressor per call.
//
// The machine itself stretches some runs of any work of a few microseconds (interrupts, a busy
// sibling thread, a hypervisor): BM_PlainWorkOf320KB, a memset as long as a protobuf record,
// shows that floor of worst_us in the same run.
//
// A record of an application is rarely one of a tight loop: between two records the heap is
// trimmed and its pages given back. The isolated:1 runs trim glibc's heap (malloc_trim) before
// every record, outside the timed part, so that memory a record allocates and releases again
// must be faulted in anew. Each run is 1000 records; worst_us is the slowest of them.
#include <benchmark/benchmark.h>

#include <malloc.h>
#include <string.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include <qel/base/log/Context.h>
#include <qel/base/log/IMessageLogger.h>
#include <qel/base/log/Logger.h>
#include <qel/base/log/PerfLog.pb.h>
#include <qel/base/log/ProcessState.h>

using namespace qel::base::log;

namespace {

constexpr int kRecords = 1000;

void discard(const char* data, size_t length) {
    benchmark::DoNotOptimize(data);
    benchmark::DoNotOptimize(length);
}

// A 100-byte serialized message of readable text, as a small status message would be; deflate
// saves too little on it for the compressed form to be kept, so every record pays the attempt.
const NPerfLog::StringLookup& message100() {
    static const NPerfLog::StringLookup message = [] {
        NPerfLog::StringLookup m;
        std::string name = "navigation::RouteGuidance state=active maneuver=left-turn distance=";
        while (name.size() < 98)
            name += static_cast<char>('0' + name.size() % 10);
        m.set_name(name);
        return m;
    }();
    return message;
}

struct Setup {
    Setup() {
        state::setOutputMask(0xC00);  // no console echo, not even of the logger's own records
        Logger::create("BNCH", "protobuf record benchmark", "BEC5", nullptr, 0xC00, 1024, 100, true,
                       false);
        Logger::startCallback(&discard);
        Logger::finishInit();
        // DEBUG on, no echo; announced once before any measurement.
        context = new ContextStandard("bench::ProtobufRecord", 0xC1F, nullptr);
        context->debug(message100());
        context->debug("%s", std::string(100, 't').c_str());
    }
    ContextStandard* context;
};

Setup& setup() {
    static Setup instance;
    return instance;
}

template <typename Record>
void measure(benchmark::State& state, bool isolated, Record&& record) {
    double worst = 0;
    for (auto _ : state) {
        if (isolated)
            malloc_trim(0);
        const auto start = std::chrono::steady_clock::now();
        record();
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        state.SetIterationTime(took.count());
        worst = std::max(worst, took.count());
    }
    state.counters["worst_us"] = worst * 1e6;
}

void BM_ProtobufRecord100(benchmark::State& state) {
    ContextStandard& context = *setup().context;
    measure(state, state.range(0) != 0, [&] { context.debug(message100()); });
}
BENCHMARK(BM_ProtobufRecord100)
    ->ArgName("isolated")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(kRecords)
    ->UseManualTime();

// The same record with compression switched off: what the record costs besides the compressor.
void BM_ProtobufRecord100Uncompressed(benchmark::State& state) {
    ContextStandard& context = *setup().context;
    const bool previous = IMessageLogger::enableCompression(false);
    measure(state, false, [&] { context.debug(message100()); });
    IMessageLogger::enableCompression(previous);
}
BENCHMARK(BM_ProtobufRecord100Uncompressed)->Iterations(kRecords)->UseManualTime();

void BM_PlainWorkOf320KB(benchmark::State& state) {
    static char buffer[64 * 1024];
    int round = 0;
    measure(state, false, [&] {
        for (int i = 0; i < 5; ++i) {
            memset(buffer, ++round, sizeof buffer);
            benchmark::ClobberMemory();
        }
    });
}
BENCHMARK(BM_PlainWorkOf320KB)->Iterations(kRecords)->UseManualTime();

void BM_TextRecord100(benchmark::State& state) {
    ContextStandard& context = *setup().context;
    const std::string text(100, 't');
    measure(state, state.range(0) != 0, [&] { context.debug("%s", text.c_str()); });
}
BENCHMARK(BM_TextRecord100)
    ->ArgName("isolated")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(kRecords)
    ->UseManualTime();

void BM_ZlibCompress2Of100Bytes(benchmark::State& state) {
    const std::string data = message100().SerializeAsString();
    unsigned char out[256];
    measure(state, state.range(0) != 0, [&] {
        uLongf size = sizeof out;
        compress2(out, &size, reinterpret_cast<const Bytef*>(data.data()), data.size(),
                  Z_DEFAULT_COMPRESSION);
        benchmark::DoNotOptimize(out);
    });
}
BENCHMARK(BM_ZlibCompress2Of100Bytes)
    ->ArgName("isolated")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(kRecords)
    ->UseManualTime();

// The first protobuf record of a thread sets up that thread's compressor.
void BM_FirstProtobufRecordOfAThread(benchmark::State& state) {
    ContextStandard& context = *setup().context;
    double worst = 0;
    for (auto _ : state) {
        double took = 0;
        std::thread([&] {
            const auto start = std::chrono::steady_clock::now();
            context.debug(message100());
            took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        }).join();
        state.SetIterationTime(took);
        worst = std::max(worst, took);
    }
    state.counters["worst_us"] = worst * 1e6;
}
BENCHMARK(BM_FirstProtobufRecordOfAThread)->Iterations(100)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
