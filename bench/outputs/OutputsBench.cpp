// Cost per record of the file output (one write(2) per record, so each record is in the kernel
// when the call returns) and of the callback output (encoding only), next to libdlt writing a
// local file, spdlog's basic file sink flushing every record, spdlog into a discarding sink,
// and a bare write(2) of a 68-byte frame.
//
// Counters: allocs_per_record counts operator new calls inside the timed loop (the library's
// C++ allocations all go through it); wall_ns_per_record is wall time over all records of all
// threads. Run with strace -f -c -e trace=write to see the system calls per record.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include <dlt/dlt.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include <qel/base/log/Context.h>
#include <qel/base/log/IMessageLogger.h>
#include <qel/base/log/Logger.h>

namespace {
std::atomic<unsigned long> g_News{0};
}

void* operator new(size_t size) {
    g_News.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size ? size : 1))
        return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, size_t) noexcept {
    std::free(p);
}

using namespace qel::base::log;

namespace {

constexpr int kMaxThreads = 8;

std::string benchPath(const char* stem) {
    return std::string("/tmp/qel_bench_") + stem + "_" + std::to_string(getpid()) + ".dlt";
}

void discard(const char* data, size_t length) {
    benchmark::DoNotOptimize(data);
    benchmark::DoNotOptimize(length);
}

// One logger for the whole run; the outputs are switched between benchmarks (a start operation
// replaces the previous output), and every thread logs through a context of its own.
struct Library {
    Library() {
        Logger::create("BNCH", "benchmark", "ECU1", nullptr, 0, 1024, 100, true, false);
        Logger::startCallback(&discard);
        Logger::finishInit();
        for (int i = 0; i < kMaxThreads; ++i) {
            const std::string name = "bench::Output" + std::to_string(i);
            contexts.push_back(std::make_unique<ContextStandard>(name.c_str(), 0xD0F, nullptr));
        }
    }
    ~Library() { unlink(filePath.c_str()); }
    std::vector<std::unique_ptr<ContextStandard> > contexts;
    std::string filePath = benchPath("qel");
};

Library& library() {
    static Library instance;
    return instance;
}

// Write-type system calls of the whole process so far (syscw of /proc/self/io).
unsigned long writeSyscalls() {
    FILE* io = fopen("/proc/self/io", "r");
    if (io == nullptr)
        return 0;
    char line[128];
    unsigned long count = 0;
    while (fgets(line, sizeof line, io) != nullptr) {
        if (sscanf(line, "syscw: %lu", &count) == 1)
            break;
    }
    fclose(io);
    return count;
}

struct Before {
    unsigned long news = g_News.load();
    unsigned long writes = writeSyscalls();
};

void reportCounters(benchmark::State& state, const Before& before) {
    const double records = static_cast<double>(state.iterations());
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() == 0) {
        const double all = records * state.threads();
        state.counters["allocs_per_record"] =
            static_cast<double>(g_News.load() - before.news) / all;
        state.counters["write_syscalls_per_record"] =
            static_cast<double>(writeSyscalls() - before.writes) / all;
    }
    state.counters["wall_ns_per_record"] =
        benchmark::Counter(records, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void runContext(benchmark::State& state) {
    ContextStandard& context = *library().contexts[static_cast<size_t>(state.thread_index())];
    for (int i = 0; i < 100; ++i)
        context.warn("value %d of %d", i, 100);
    const Before before;
    int i = 0;
    for (auto _ : state) {
        context.warn("value %d of %d", i, 100);
        ++i;
    }
    reportCounters(state, before);
}

void BM_QelFileOutput(benchmark::State& state) {
    if (state.thread_index() == 0)
        Logger::startFile(library().filePath, true);
    runContext(state);
}
BENCHMARK(BM_QelFileOutput)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();

void BM_QelCallbackOutput(benchmark::State& state) {
    if (state.thread_index() == 0)
        Logger::startCallback(&discard);
    runContext(state);
}
BENCHMARK(BM_QelCallbackOutput)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();

// The share of the stream logger, queue and callback stream alone: an already formatted text of
// the same length handed straight to the message logger, without the context layer.
void BM_QelCallbackStreamLoggerOnly(benchmark::State& state) {
    const boost::shared_ptr<Anchor> anchor =
        library().contexts[static_cast<size_t>(state.thread_index())]->getAnchor();
    if (state.thread_index() == 0)
        Logger::startCallback(&discard);
    DltTender tender;
    tender.set_process_id(static_cast<uint32_t>(getpid()));
    tender.set_thread_id(static_cast<uint32_t>(pthread_self()));
    const std::string text = "value 123456 of 100";
    const std::string note;
    // Fetched in the loop: only there is the callback output certainly started for every thread.
    boost::shared_ptr<IMessageLogger> logger;
    const Before before;
    unsigned int timestamp = 0;
    for (auto _ : state) {
        if (!logger)
            logger = Logger::getMessageLogger();
        logger->LogMessage(anchor, text, note, EMessageLogInfo::WARN, ++timestamp, tender);
    }
    reportCounters(state, before);
}
BENCHMARK(BM_QelCallbackStreamLoggerOnly)->Threads(1)->Threads(8)->UseRealTime();

// libdlt in file mode: it refuses every record until a maximum file size is set.
struct Libdlt {
    Libdlt() {
        dlt_init_file(path.c_str());
        dlt_set_filesize_max(0x7fffffff);
        dlt_register_app("BNCL", "benchmark");
        for (int i = 0; i < kMaxThreads; ++i) {
            char id[5];
            snprintf(id, sizeof id, "CT%02d", i);
            dlt_register_context(&contexts[i], id, "benchmark context");
        }
    }
    ~Libdlt() {
        for (DltContext& c : contexts)
            dlt_unregister_context(&c);
        dlt_unregister_app();
        unlink(path.c_str());
    }
    std::string path = benchPath("libdlt");
    DltContext contexts[kMaxThreads];
};

void BM_LibdltFile(benchmark::State& state) {
    static Libdlt dltFile;
    DltContext& context = dltFile.contexts[state.thread_index()];
    char text[1024];
    const Before before;
    int i = 0;
    for (auto _ : state) {
        snprintf(text, sizeof text, "value %d of %d", i, 100);
        DLT_LOG(context, DLT_LOG_WARN, DLT_STRING(text));
        ++i;
    }
    reportCounters(state, before);
}
BENCHMARK(BM_LibdltFile)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();

void runSpdlog(benchmark::State& state, spdlog::logger& logger) {
    const Before before;
    int i = 0;
    for (auto _ : state) {
        logger.warn("value {} of {}", i, 100);
        ++i;
    }
    reportCounters(state, before);
}

void BM_SpdlogFileFlushEveryRecord(benchmark::State& state) {
    static const std::string path = benchPath("spdlog");
    static std::shared_ptr<spdlog::logger> logger = [] {
        auto l = std::make_shared<spdlog::logger>(
            "file", std::make_shared<spdlog::sinks::basic_file_sink_mt>(path, true));
        l->flush_on(spdlog::level::trace);
        return l;
    }();
    runSpdlog(state, *logger);
    if (state.thread_index() == 0)
        unlink(path.c_str());
}
BENCHMARK(BM_SpdlogFileFlushEveryRecord)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();

void BM_SpdlogDiscardingSink(benchmark::State& state) {
    static std::shared_ptr<spdlog::logger> logger =
        std::make_shared<spdlog::logger>("null", std::make_shared<spdlog::sinks::null_sink_mt>());
    runSpdlog(state, *logger);
}
BENCHMARK(BM_SpdlogDiscardingSink)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();

// The floor of any output that puts every record into the kernel: one write(2) of a frame as
// large as the file output's (storage header, headers and the short text with its tender).
void BM_BareWrite68(benchmark::State& state) {
    static const std::string path = benchPath("bare");
    static const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    char frame[68] = "DLT\x01";
    const Before before;
    for (auto _ : state)
        benchmark::DoNotOptimize(::write(fd, frame, sizeof frame));
    reportCounters(state, before);
    if (state.thread_index() == 0)
        unlink(path.c_str());
}
BENCHMARK(BM_BareWrite68)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
