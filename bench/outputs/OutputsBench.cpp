// Cost per record of the file output (each record is in the page cache when the call returns,
// so it survives the process being killed) and of the callback output (encoding only), next to
// libdlt writing a local file, spdlog's basic file sink with its default pattern (buffered, and
// flushing every record), spdlog into a discarding sink and into a callback sink with the
// callback output's one-call-at-a-time contract, and a bare write(2) of a 68-byte
// frame, each at 1, 4 and 8 threads. BM_QelFileOutputLongestRecord times every record of a long
// run, while the file grows, and reports the longest; the ...EachCall benchmarks give the tail
// of the distribution at one pinned thread, beside spdlog's; BM_QelFileOutputResidentMapping the
// memory the output keeps mapped of a large file.
//
// Counters: allocs_per_record counts operator new calls inside the timed loop (the library's
// C++ allocations all go through it); write_syscalls_per_record counts the write-type system
// calls of the process (syscw of /proc/self/io); wall_ns_per_record is wall time over all
// records of all threads. Run with strace -f -c to see every system call.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <pthread.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include <dlt/dlt.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

#include <qel/base/config/Configuration.h>
#include <qel/base/config/IConfiguration.h>
#include <qel/base/log/Context.h>
#include <qel/base/log/IMessageLogger.h>
#include <qel/base/log/Logger.h>

#include "bench/support/Loops.h"
#include "bench/support/Measures.h"
#include "support/CountingNew.h"

using namespace qel::base::log;

namespace {

constexpr int kMaxThreads = 8;

// Files go to $QEL_BENCH_DIR (default /tmp): a tmpfs there takes the disk's writeback, and the
// kernel's throttling of fast writers, out of the figures.
std::string benchPath(const char* stem) {
    const char* dir = getenv("QEL_BENCH_DIR");
    return std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/qel_bench_" + stem + "_" +
           std::to_string(getpid()) + ".dlt";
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

// What every timed loop reports beside the time: counts of the whole process, over the records
// of all threads, and the wall time per record.
std::vector<qel::bench::Tally> recordTallies() {
    return {{"allocs_per_record", [] { return static_cast<long long>(qel::test::newCalls()); }, 0,
             true},
            {"write_syscalls_per_record", qel::bench::processWriteSyscalls, 0, true}};
}

template <typename Log>
void timeRecords(benchmark::State& state, Log&& log, int warmUp = 0) {
    qel::bench::timeRecords(state, std::forward<Log>(log), recordTallies(), warmUp, true);
}

void runContext(benchmark::State& state) {
    ContextStandard& context = *library().contexts[static_cast<size_t>(state.thread_index())];
    timeRecords(
        state, [&context](int i) { context.warn("value %d of %d", i, 100); }, 100);
}

void BM_QelFileOutput(benchmark::State& state) {
    if (state.thread_index() == 0)
        Logger::startFile(library().filePath, true);
    runContext(state);
}
BENCHMARK(BM_QelFileOutput)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();

// The longest single record of a run long enough for the file to grow many times (about 70 bytes
// a record), in microseconds, with state.range(0) more threads logging as fast as they can
// beside the timed one; their records are timed too.
void BM_QelFileOutputLongestRecord(benchmark::State& state) {
    Logger::startFile(library().filePath, true);
    const size_t helpers = static_cast<size_t>(state.range(0));
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> longest{0};
    auto note = [&longest](uint64_t ns) {
        uint64_t seen = longest.load(std::memory_order_relaxed);
        while (ns > seen && !longest.compare_exchange_weak(seen, ns)) {
        }
    };
    std::vector<std::thread> threads;
    for (size_t t = 1; t <= helpers; ++t) {
        threads.emplace_back([&, t] {
            ContextStandard& context = *library().contexts[t];
            for (int i = 0; !stop.load(std::memory_order_relaxed); ++i) {
                const uint64_t start = qel::bench::nowNs();
                context.warn("value %d of %d", i, 100);
                note(qel::bench::nowNs() - start);
            }
        });
    }
    ContextStandard& context = *library().contexts[0];
    int i = 0;
    for (auto _ : state) {
        const uint64_t start = qel::bench::nowNs();
        context.warn("value %d of %d", i, 100);
        note(qel::bench::nowNs() - start);
        ++i;
    }
    stop = true;
    for (std::thread& t : threads)
        t.join();
    state.counters["longest_record_us"] = static_cast<double>(longest.load()) / 1000.0;
}
BENCHMARK(BM_QelFileOutputLongestRecord)->Arg(0)->Arg(7)->Iterations(2000000)->UseRealTime();

// Every call of a run long enough for the file to grow many times, timed one by one at one
// thread pinned to one CPU: the distribution's tail (p99, p99.9) and the longest call, in
// microseconds, for the file output and for spdlog's file sink flushing every record (the same
// guarantee: the record is in the page cache when the call returns).

void BM_QelFileOutputEachCall(benchmark::State& state) {
    Logger::startFile(library().filePath, true);
    ContextStandard& context = *library().contexts[0];
    qel::bench::timeEachCall(state, [&context](int i) { context.warn("value %d of %d", i, 100); });
}
BENCHMARK(BM_QelFileOutputEachCall)->Iterations(3000000)->UseRealTime();

// The same with the file moving on every state.range(0) KiB (file_max_size, one earlier file
// kept): the longest call is the one that moved the file on, against the longest while the
// file only grows above.
void BM_QelFileOutputRotatingEachCall(benchmark::State& state) {
    const boost::shared_ptr<qel::base::config::IConfiguration> settings =
        qel::base::config::IConfiguration::create();
    settings->loadString(
        "[main]\nfile_keep=1\nfile_max_size=" + std::to_string(state.range(0) * 1024) + "\n");
    qel::base::config::Configuration::setPointer(settings);
    const std::string path = benchPath("qel_rotating");
    Logger::startFile(path, true);
    qel::base::config::Configuration::removePointer(settings);
    ContextStandard& context = *library().contexts[0];
    qel::bench::timeEachCall(state, [&context](int i) { context.warn("value %d of %d", i, 100); });
    Logger::startCallback(&discard);
    unlink(path.c_str());
    unlink((path + ".1").c_str());
}
BENCHMARK(BM_QelFileOutputRotatingEachCall)
    ->Arg(1024)
    ->Arg(16384)
    ->Iterations(3000000)
    ->UseRealTime();

void BM_SpdlogFileFlushEveryRecordEachCall(benchmark::State& state) {
    const std::string path = benchPath("spdlog_each");
    auto logger = std::make_shared<spdlog::logger>(
        "each", std::make_shared<spdlog::sinks::basic_file_sink_mt>(path, true));
    logger->flush_on(spdlog::level::trace);
    qel::bench::timeEachCall(state, [&logger](int i) { logger->warn("value {} of {}", i, 100); });
    unlink(path.c_str());
}
BENCHMARK(BM_SpdlogFileFlushEveryRecordEachCall)->Iterations(3000000)->UseRealTime();

// The output's resident share of its file, the most while a file of state.range(0) MiB is
// written: RssFile and RssShmem (a file on tmpfs) of the process, less what they were before
// (the libraries' mapped code).
void BM_QelFileOutputResidentMapping(benchmark::State& state) {
    const std::string path = benchPath("qel_resident");
    ContextStandard& context = *library().contexts[0];
    const uint64_t bytes = static_cast<uint64_t>(state.range(0)) << 20;
    long most = 0;
    for (auto _ : state) {
        Logger::startFile(path, true);
        const long before = qel::bench::residentFileKiB();
        const std::string text(200, 'r');
        // About 250 bytes a record.
        for (uint64_t written = 0; written < bytes; written += 250) {
            context.warn("%s", text.c_str());
            if (written % (1 << 20) < 250)
                most = std::max(most, qel::bench::residentFileKiB() - before);
        }
        Logger::startCallback(&discard);
    }
    unlink(path.c_str());
    state.counters["resident_mapping_MiB"] = static_cast<double>(most) / 1024.0;
}
BENCHMARK(BM_QelFileOutputResidentMapping)->Arg(64)->Arg(512)->Iterations(1)->UseRealTime();

void BM_QelCallbackOutput(benchmark::State& state) {
    if (state.thread_index() == 0)
        Logger::startCallback(&discard);
    runContext(state);
}
BENCHMARK(BM_QelCallbackOutput)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();

// The share of the stream logger, queue and stream alone: an already formatted text of the
// same length handed straight to the message logger, without the context layer.
void runStreamLoggerOnly(benchmark::State& state, const std::function<void()>& startOutput) {
    const boost::shared_ptr<Anchor> anchor =
        library().contexts[static_cast<size_t>(state.thread_index())]->getAnchor();
    if (state.thread_index() == 0)
        startOutput();
    DltTender tender;
    tender.set_process_id(static_cast<uint32_t>(getpid()));
    tender.set_thread_id(static_cast<uint32_t>(pthread_self()));
    const std::string text = "value 123456 of 100";
    const std::string note;
    // Fetched in the loop: only there is the output certainly started for every thread.
    boost::shared_ptr<IMessageLogger> logger;
    unsigned int timestamp = 0;
    timeRecords(state, [&](int) {
        if (!logger)
            logger = Logger::getMessageLogger();
        logger->LogMessage(anchor, text, note, EMessageLogInfo::WARN, ++timestamp, tender);
    });
}

void BM_QelCallbackStreamLoggerOnly(benchmark::State& state) {
    runStreamLoggerOnly(state, [] { Logger::startCallback(&discard); });
}
BENCHMARK(BM_QelCallbackStreamLoggerOnly)->Threads(1)->Threads(8)->UseRealTime();

void BM_QelFileStreamLoggerOnly(benchmark::State& state) {
    runStreamLoggerOnly(state, [] { Logger::startFile(library().filePath, true); });
}
BENCHMARK(BM_QelFileStreamLoggerOnly)->Threads(1)->Threads(8)->UseRealTime();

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
    timeRecords(state, [&](int i) {
        snprintf(text, sizeof text, "value %d of %d", i, 100);
        DLT_LOG(context, DLT_LOG_WARN, DLT_STRING(text));
    });
}
BENCHMARK(BM_LibdltFile)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();

void runSpdlog(benchmark::State& state, spdlog::logger& logger) {
    timeRecords(state, [&logger](int i) { logger.warn("value {} of {}", i, 100); });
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

// spdlog's basic file sink as it comes: default pattern, no flush, so records wait in the stdio
// buffer and a killed process loses them.
void BM_SpdlogFileBuffered(benchmark::State& state) {
    static const std::string path = benchPath("spdlog_buffered");
    static std::shared_ptr<spdlog::logger> logger = std::make_shared<spdlog::logger>(
        "buffered", std::make_shared<spdlog::sinks::basic_file_sink_mt>(path, true));
    runSpdlog(state, *logger);
    if (state.thread_index() == 0)
        unlink(path.c_str());
}
BENCHMARK(BM_SpdlogFileBuffered)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();

void BM_SpdlogDiscardingSink(benchmark::State& state) {
    static std::shared_ptr<spdlog::logger> logger =
        std::make_shared<spdlog::logger>("null", std::make_shared<spdlog::sinks::null_sink_mt>());
    runSpdlog(state, *logger);
}
BENCHMARK(BM_SpdlogDiscardingSink)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();

// spdlog with the callback output's contract: every record formatted and handed to one
// callback, one call at a time (spdlog's base_sink holds its mutex around sink_it_). Its
// discarding sink above takes no lock at all (null_sink_mt is built on null_mutex).
class SpdlogCallbackSink : public spdlog::sinks::base_sink<std::mutex> {
protected:
    void sink_it_(const spdlog::details::log_msg& message) override {
        spdlog::memory_buf_t formatted;
        formatter_->format(message, formatted);
        discard(formatted.data(), formatted.size());
    }
    void flush_() override {}
};

void BM_SpdlogCallbackSink(benchmark::State& state) {
    static std::shared_ptr<spdlog::logger> logger =
        std::make_shared<spdlog::logger>("callback", std::make_shared<SpdlogCallbackSink>());
    runSpdlog(state, *logger);
}
BENCHMARK(BM_SpdlogCallbackSink)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();

// The floor of any output that puts every record into the kernel: one write(2) of a frame as
// large as the file output's (storage header, headers and the short text with its tender).
void BM_BareWrite68(benchmark::State& state) {
    static const std::string path = benchPath("bare");
    static const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    char frame[68] = "DLT\x01";
    timeRecords(state,
                [&frame](int) { benchmark::DoNotOptimize(::write(fd, frame, sizeof frame)); });
    if (state.thread_index() == 0)
        unlink(path.c_str());
}
BENCHMARK(BM_BareWrite68)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
