// The network outputs, side by side with the file output and spdlog's TCP sink in one run.
//
// BM_QelServerOutput/<viewers>/<mode>: cost per record on the logging thread of the server
// output with 0, 1 or 4 connected viewers that read as fast as they can (threads of the
// benchmark on 127.0.0.1), in the transfer modes async_queue (0), async (1) and sync (2).
// BM_QelFileOutput: the file output with storage headers. BM_QelClientOutput: the client output
// sending to a reader of the benchmark's own. BM_SpdlogTcpSink: spdlog's TCP sink sending to
// such a reader.
// BM_*Delivered*: records per second that reach one local reader (delivered_per_second).
//
// BM_QelServerToDltReceive/<viewers>: the server output at 1 M records/s (a thousand records
// each millisecond) to 1-4 dlt-receive processes storing what they get, beside
// BM_QelFileAt1M, the file output at the same pace: ns_per_record is the logging thread's time
// in the log calls, lost_per_record what the server dropped, and the run ends once every
// viewer has stored every record that was not dropped.
// BM_Quiet/<output>: 100 records a second for three seconds into the file output (0), the server
// output with one dlt-receive viewer (1) and the client output sending to a reader process (2):
// context switches of all the process's threads and its CPU time per second; the peers are
// other processes and do not count.
//
// Counters: syscalls_per_record counts the system calls of the logging thread alone (a
// per-thread perf counter on raw_syscalls:sys_enter; -1 when the kernel does not allow it, then
// use strace -f on a short run); allocs_per_record counts operator new calls of the whole
// process, workers included; lost_per_record is what the output counted as lost (a viewer that
// fell behind by more than its bound).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <spdlog/sinks/tcp_sink.h>
#include <spdlog/spdlog.h>
#include <boost/make_shared.hpp>

#include <qel/base/config/Configuration.h>
#include <qel/base/config/ConfigurationImpl.h>
#include <qel/base/log/Context.h>
#include <qel/base/log/Logger.h>

#include "bench/support/Loops.h"
#include "bench/support/Measures.h"
#include "support/CountingNew.h"
#include "support/Ports.h"

using namespace qel::base::log;

namespace {

constexpr unsigned int kQueueCapacity = 1000;
constexpr unsigned int kFlood = 1000000;
const char* const kModes[] = {"async_queue", "async", "sync"};

// Reads one connection as fast as it can on a thread of its own, counting whole DLT messages
// (a viewer of the server output) or lines (spdlog's reader) until the peer closes it.
class Reader {
public:
    enum class Unit { kDltMessages, kLines };

    Reader(int fd, Unit unit) : m_Fd(fd), m_Unit(unit), m_Thread([this] { run(); }) {}
    ~Reader() {
        ::shutdown(m_Fd, SHUT_RDWR);
        m_Thread.join();
        ::close(m_Fd);
    }
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    unsigned long count() const { return m_Count.load(std::memory_order_acquire); }
    bool waitFor(unsigned long count,
                 std::chrono::seconds timeout = std::chrono::seconds(10)) const {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (this->count() < count) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::yield();
        }
        return true;
    }

private:
    void run() {
        std::vector<unsigned char> buffer(256 * 1024);
        // Bytes of the message being read that are still to come, and a header cut by a read.
        size_t rest = 0;
        unsigned char header[4];
        size_t headerHave = 0;
        for (;;) {
            const ssize_t n = ::recv(m_Fd, buffer.data(), buffer.size(), 0);
            if (n <= 0)
                return;
            unsigned long counted = 0;
            if (m_Unit == Unit::kLines) {
                for (ssize_t i = 0; i < n; ++i)
                    counted += buffer[static_cast<size_t>(i)] == '\n';
            } else {
                size_t at = 0;
                const size_t size = static_cast<size_t>(n);
                while (at < size) {
                    if (rest > 0) {
                        const size_t take = std::min(rest, size - at);
                        rest -= take;
                        at += take;
                        if (rest == 0)
                            ++counted;
                        continue;
                    }
                    header[headerHave++] = buffer[at++];
                    if (headerHave == 4) {
                        rest = ((static_cast<size_t>(header[2]) << 8) | header[3]) - 4;
                        headerHave = 0;
                        if (rest == 0)
                            ++counted;
                    }
                }
            }
            m_Count.fetch_add(counted, std::memory_order_release);
        }
    }

    int m_Fd;
    Unit m_Unit;
    std::atomic<unsigned long> m_Count{0};
    std::thread m_Thread;
};

// One logger for the whole run; the outputs are switched between benchmarks.
struct Library {
    Library() {
        configure("async_queue");
        Logger::create("BNET", "network benchmark", "ECU1", nullptr, 0, 1024, kQueueCapacity, true,
                       false);
        Logger::startFile(filePath, true);
        Logger::finishInit();
    }
    ~Library() {
        Logger::reset(false);
        unlink(filePath.c_str());
    }
    // The transfer mode of the server outputs started from now on; their port stays on the
    // loopback interface.
    void configure(const char* mode) {
        if (config)
            qel::base::config::Configuration::removePointer(config);
        config = boost::make_shared<qel::base::config::ConfigurationImpl>();
        config->loadString(
            std::string("[main]\nsocket_bind_address=127.0.0.1\nsocket_transfer_mode=") + mode +
            "\n");
        qel::base::config::Configuration::setPointer(config);
    }

    boost::shared_ptr<qel::base::config::ConfigurationImpl> config;
    std::string filePath = "/tmp/qel_bench_network_" + std::to_string(getpid()) + ".dlt";
    ContextStandard context{"bench::Network", 0xD0F, nullptr};
};

Library& library() {
    static Library instance;
    return instance;
}

void logRecord(int i) {
    library().context.warn("value %d of %d", i, 100);
}

// A server output in `mode` with `viewers` connected readers, each of which has seen a message.
struct Served {
    std::vector<std::unique_ptr<Reader>> viewers;
    bool ok = false;
};

Served startServed(int viewers, const char* mode) {
    Served served;
    library().configure(mode);
    unsigned short port = 0;
    for (int attempt = 0; attempt < 5 && port == 0; ++attempt) {
        port = qel::test::freeLoopbackPort();
        // A server that cannot have the port leaves the file output in place, which counts as
        // connected; a new server has no client yet.
        if (port != 0 && !(Logger::startFile(library().filePath, true) &&
                           Logger::startServer(port, false) && !Logger::isConnected()))
            port = 0;
    }
    if (port == 0)
        return served;
    for (int v = 0; v < viewers; ++v) {
        const int fd = qel::test::connectToLoopback(port);
        if (fd < 0)
            return served;
        served.viewers.push_back(std::make_unique<Reader>(fd, Reader::Unit::kDltMessages));
    }
    // Every viewer is served once it got a message written after all had connected.
    for (int round = 0; round < 1000; ++round) {
        bool all = true;
        for (const auto& viewer : served.viewers)
            all = all && viewer->count() > 0;
        if (all) {
            served.ok = true;
            return served;
        }
        logRecord(-1);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return served;
}

// What the timed loops of the benchmarks report beside the time.
std::vector<qel::bench::Tally> recordTallies(const qel::bench::ThreadSyscalls& syscalls) {
    return {syscalls.tally("syscalls_per_record"),
            {"allocs_per_record", [] { return static_cast<long long>(qel::test::newCalls()); }},
            {"lost_per_record", [] { return static_cast<long long>(Logger::getLostMessages()); }}};
}

// The timed loop of every output: a warm-up of 100 records, then one record per iteration.
void timeRecords(benchmark::State& state) {
    for (int i = 0; i < 100; ++i)
        logRecord(i);
    const qel::bench::ThreadSyscalls syscalls;
    qel::bench::timeRecords(state, logRecord, recordTallies(syscalls), 0);
}

void BM_QelServerOutput(benchmark::State& state) {
    const int viewers = static_cast<int>(state.range(0));
    const char* mode = kModes[state.range(1)];
    Served served = startServed(viewers, mode);
    if (!served.ok) {
        state.SkipWithError("the server output or its viewers did not start");
        return;
    }
    state.SetLabel(std::to_string(viewers) + " viewers, " + mode);
    timeRecords(state);
    // The viewers see the end of the stream when the output is replaced.
    Logger::startFile(library().filePath, true);
    served.viewers.clear();
}
BENCHMARK(BM_QelServerOutput)
    ->ArgsProduct({{0, 1, 4}, {0, 1, 2}})
    ->ArgNames({"viewers", "mode"})
    ->UseRealTime();

void BM_QelFileOutput(benchmark::State& state) {
    Logger::startFile(library().filePath, true);
    timeRecords(state);
}
BENCHMARK(BM_QelFileOutput)->UseRealTime();

// A client output connected to a reader of the benchmark's own.
std::unique_ptr<Reader> startClientToReader() {
    unsigned short port = 0;
    const int listener = qel::test::listenOnLoopback(port);
    if (listener < 0)
        return nullptr;
    Logger::startClient("127.0.0.1", port, false);
    std::unique_ptr<Reader> reader;
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ::close(listener);
    if (fd < 0)
        return nullptr;
    reader = std::make_unique<Reader>(fd, Reader::Unit::kDltMessages);
    // Connected once the queue's report and what it kept came through.
    for (int round = 0; round < 1000 && !(Logger::isConnected() && reader->count() > 0); ++round)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (!Logger::isConnected())
        return nullptr;
    return reader;
}

void BM_QelClientOutput(benchmark::State& state) {
    std::unique_ptr<Reader> reader = startClientToReader();
    if (!reader) {
        state.SkipWithError("the client output did not connect");
        return;
    }
    timeRecords(state);
    Logger::startFile(library().filePath, true);
}
BENCHMARK(BM_QelClientOutput)->UseRealTime();

// spdlog's TCP sink and the reader it sends to.
struct SpdlogTcp {
    std::unique_ptr<Reader> reader;
    std::shared_ptr<spdlog::logger> logger;
};

SpdlogTcp startSpdlogTcp() {
    SpdlogTcp s;
    unsigned short port = 0;
    const int listener = qel::test::listenOnLoopback(port);
    if (listener < 0)
        return s;
    std::thread accepter([&] {
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0)
            s.reader = std::make_unique<Reader>(fd, Reader::Unit::kLines);
    });
    auto sink = std::make_shared<spdlog::sinks::tcp_sink_mt>(
        spdlog::sinks::tcp_sink_config("127.0.0.1", port));
    accepter.join();
    ::close(listener);
    s.logger = std::make_shared<spdlog::logger>("tcp", sink);
    return s;
}

void BM_SpdlogTcpSink(benchmark::State& state) {
    SpdlogTcp s = startSpdlogTcp();
    if (!s.reader) {
        state.SkipWithError("spdlog's reader did not connect");
        return;
    }
    for (int i = 0; i < 100; ++i)
        s.logger->warn("value {} of {}", i, 100);
    const qel::bench::ThreadSyscalls syscalls;
    qel::bench::timeRecords(
        state, [&s](int i) { s.logger->warn("value {} of {}", i, 100); }, recordTallies(syscalls),
        0);
    s.logger.reset();
}
BENCHMARK(BM_SpdlogTcpSink)->UseRealTime();

// Records per second that reach one reader: kFlood records written as fast as the logging
// thread can, timed until the last of them that was not counted as lost has arrived. Records an
// output drops (a viewer of the server output may fall behind by at most its bound) are counted
// in lost_per_record and not in the rate.
template <typename Log>
void floodAndTime(benchmark::State& state, const Reader& reader, Log log) {
    for (auto _ : state) {
        const unsigned long before = reader.count();
        const unsigned int lostBefore = Logger::getLostMessages();
        const auto begin = std::chrono::steady_clock::now();
        for (unsigned int i = 0; i < kFlood; ++i)
            log(static_cast<int>(i));
        // The library's own messages (a loss report) may arrive as well; the records that were
        // not lost have arrived when at least as many messages have.
        const unsigned long lost = Logger::getLostMessages() - lostBefore;
        if (!reader.waitFor(before + kFlood - lost, std::chrono::seconds(60))) {
            state.SkipWithError("records did not arrive");
            return;
        }
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - begin;
        state.SetIterationTime(elapsed.count());
        state.counters["delivered_per_second"] =
            static_cast<double>(kFlood - lost) / elapsed.count();
        state.counters["lost_per_record"] = static_cast<double>(lost) / kFlood;
    }
}

void BM_QelServerDeliveredToOneViewer(benchmark::State& state) {
    const char* mode = kModes[state.range(0)];
    Served served = startServed(1, mode);
    if (!served.ok) {
        state.SkipWithError("the server output or its viewer did not start");
        return;
    }
    state.SetLabel(mode);
    floodAndTime(state, *served.viewers[0], logRecord);
    Logger::startFile(library().filePath, true);
    served.viewers.clear();
}
BENCHMARK(BM_QelServerDeliveredToOneViewer)
    ->DenseRange(0, 2)
    ->ArgName("mode")
    ->Iterations(3)
    ->UseManualTime();

void BM_QelClientDeliveredToOneReader(benchmark::State& state) {
    std::unique_ptr<Reader> reader = startClientToReader();
    if (!reader) {
        state.SkipWithError("the client output did not connect");
        return;
    }
    floodAndTime(state, *reader, logRecord);
    Logger::startFile(library().filePath, true);
}
BENCHMARK(BM_QelClientDeliveredToOneReader)->Iterations(3)->UseManualTime();

void BM_SpdlogTcpDeliveredToOneReader(benchmark::State& state) {
    SpdlogTcp s = startSpdlogTcp();
    if (!s.reader) {
        state.SkipWithError("spdlog's reader did not connect");
        return;
    }
    floodAndTime(state, *s.reader, [&](int i) { s.logger->warn("value {} of {}", i, 100); });
    s.logger.reset();
}
BENCHMARK(BM_SpdlogTcpDeliveredToOneReader)->Iterations(3)->UseManualTime();

// dlt-receive connected to a server output, storing what it gets (standard output discarded).
class DltReceiveViewer {
public:
    explicit DltReceiveViewer(unsigned short port, int index)
        : m_File("/tmp/qel_bench_viewer_" + std::to_string(getpid()) + "_" + std::to_string(index) +
                 ".dlt") {
        const std::string portText = std::to_string(port);
        m_Pid = ::fork();
        if (m_Pid == 0) {
            const int null = ::open("/dev/null", O_WRONLY);
            ::dup2(null, 1);
            ::dup2(null, 2);
            ::execlp("dlt-receive", "dlt-receive", "-o", m_File.c_str(), "-p", portText.c_str(),
                     "127.0.0.1", static_cast<char*>(nullptr));
            ::_exit(127);
        }
    }
    ~DltReceiveViewer() {
        if (m_Pid > 0) {
            ::kill(m_Pid, SIGTERM);
            ::waitpid(m_Pid, nullptr, 0);
        }
        ::unlink(m_File.c_str());
    }
    DltReceiveViewer(const DltReceiveViewer&) = delete;
    DltReceiveViewer& operator=(const DltReceiveViewer&) = delete;

    bool running() const { return m_Pid > 0 && ::waitpid(m_Pid, nullptr, WNOHANG) == 0; }
    const std::string& file() const { return m_File; }
    size_t stored() const {
        struct stat info {};
        return ::stat(m_File.c_str(), &info) == 0 ? static_cast<size_t>(info.st_size) : 0;
    }

private:
    std::string m_File;
    pid_t m_Pid = -1;
};

// Records of one size, so that what a viewer stored tells how many it has.
void logFixed(int i) {
    library().context.warn("record %08d of %d", i, 100);
}

// A thousand records each millisecond for a second; returns the logging thread's time in the
// log calls.
std::chrono::nanoseconds logAtOneMillion(int& next) {
    return qel::bench::logAtPace(1000, 1000, next, logFixed);
}

// The records of one run ("record <n>" with n from `first` on) a viewer's file holds, once the
// run's end marker is there; -1 when the marker did not come.
long recordsStored(const std::string& file, int first, int count) {
    std::ifstream in(file, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    long found = 0;
    const std::string prefix = "record ";
    for (size_t at = bytes.find(prefix); at != std::string::npos;
         at = bytes.find(prefix, at + prefix.size())) {
        const int n = std::atoi(bytes.c_str() + at + prefix.size());
        found += n >= first && n < first + count;
    }
    return found;
}

void BM_QelServerToDltReceive(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    library().configure("async_queue");
    std::vector<std::unique_ptr<DltReceiveViewer>> viewers;
    unsigned short port = 0;
    for (int attempt = 0; attempt < 5 && port == 0; ++attempt) {
        port = qel::test::freeLoopbackPort();
        if (port != 0 && !Logger::startServer(port, false))
            port = 0;
    }
    for (int v = 0; v < count && port != 0; ++v) {
        viewers.push_back(std::make_unique<DltReceiveViewer>(port, v));
        // One after the other, so that each is connected before the next comes.
        const size_t before = viewers.back()->stored();
        if (!qel::bench::waitUntil(
                [&] {
                    logFixed(-1);
                    return viewers.back()->stored() > before;
                },
                std::chrono::seconds(10))) {
            state.SkipWithError("dlt-receive did not connect (is it installed?)");
            Logger::startFile(library().filePath, true);
            return;
        }
    }
    if (port == 0) {
        state.SkipWithError("no port");
        return;
    }
    state.SetLabel(std::to_string(count) + " dlt-receive");
    int next = 0;
    constexpr int kRecords = 1000000;
    for (auto _ : state) {
        const int first = next;
        const unsigned int lostBefore = Logger::getLostMessages();
        const auto begin = std::chrono::steady_clock::now();
        const auto inCalls = logAtOneMillion(next);
        const unsigned int lost = Logger::getLostMessages() - lostBefore;
        // The run has arrived once every viewer stored its end marker (logged again until it
        // did, should it be dropped).
        const std::string marker = "end of run " + std::to_string(first);
        const bool arrived = qel::bench::waitUntil(
            [&] {
                library().context.warn("%s", marker.c_str());
                for (const auto& viewer : viewers) {
                    std::ifstream in(viewer->file(), std::ios::binary | std::ios::ate);
                    const auto size = static_cast<long>(in.tellg());
                    in.seekg(std::max(0L, size - 4096));
                    std::string tail(4096, '\0');
                    in.read(&tail[0], 4096);
                    if (tail.find(marker) == std::string::npos)
                        return false;
                }
                return true;
            },
            std::chrono::seconds(120));
        const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - begin;
        if (!arrived) {
            state.SkipWithError("the end of the run did not arrive");
            return;
        }
        long fewest = kRecords;
        long stored = 0;
        for (const auto& viewer : viewers) {
            const long have = recordsStored(viewer->file(), first, kRecords);
            fewest = std::min(fewest, have);
            stored += have;
        }
        state.SetIterationTime(elapsed.count());
        state.counters["ns_per_record"] = static_cast<double>(inCalls.count()) / kRecords;
        state.counters["lost_per_record"] = static_cast<double>(lost) / kRecords;
        // What did not arrive is what was counted.
        state.counters["missing_uncounted"] =
            static_cast<double>(static_cast<long>(kRecords) * count - stored - lost);
        state.counters["fewest_delivered"] = static_cast<double>(fewest);
    }
    Logger::startFile(library().filePath, true);
}
BENCHMARK(BM_QelServerToDltReceive)
    ->DenseRange(1, 4)
    ->ArgName("viewers")
    ->Iterations(1)
    ->UseManualTime();

void BM_QelFileAt1M(benchmark::State& state) {
    Logger::startFile(library().filePath, true);
    int next = 0;
    for (auto _ : state) {
        const auto begin = std::chrono::steady_clock::now();
        const auto inCalls = logAtOneMillion(next);
        state.SetIterationTime(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count());
        state.counters["ns_per_record"] = static_cast<double>(inCalls.count()) / 1000000;
    }
}
BENCHMARK(BM_QelFileAt1M)->Iterations(1)->UseManualTime();

// A process that accepts one connection on the listener and reads it until it ends.
pid_t startReaderProcess(int listener) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int fd = ::accept(listener, nullptr, nullptr);
        char buffer[65536];
        while (fd >= 0 && ::read(fd, buffer, sizeof buffer) > 0) {
        }
        ::_exit(0);
    }
    return pid;
}

void BM_Quiet(benchmark::State& state) {
    const int output = static_cast<int>(state.range(0));
    std::unique_ptr<DltReceiveViewer> viewer;
    pid_t reader = -1;
    if (output == 0) {
        Logger::startFile(library().filePath, true);
        state.SetLabel("file");
    } else if (output == 1) {
        library().configure("async_queue");
        unsigned short port = 0;
        for (int attempt = 0; attempt < 5 && port == 0; ++attempt) {
            port = qel::test::freeLoopbackPort();
            if (port != 0 && !Logger::startServer(port, false))
                port = 0;
        }
        viewer = std::make_unique<DltReceiveViewer>(port, 0);
        if (port == 0 || !qel::bench::waitUntil(
                             [&] {
                                 logFixed(-1);
                                 return viewer->stored() > 0;
                             },
                             std::chrono::seconds(10))) {
            state.SkipWithError("dlt-receive did not connect (is it installed?)");
            Logger::startFile(library().filePath, true);
            return;
        }
        state.SetLabel("server, 1 dlt-receive");
    } else {
        unsigned short port = 0;
        const int listener = qel::test::listenOnLoopback(port);
        reader = startReaderProcess(listener);
        ::close(listener);
        Logger::startClient("127.0.0.1", port, false);
        if (!qel::bench::waitUntil([] { return Logger::isConnected(); },
                                   std::chrono::seconds(10))) {
            state.SkipWithError("the client output did not connect");
            return;
        }
        state.SetLabel("client, reader process");
    }
    for (auto _ : state) {
        const long long switchesBefore = qel::bench::contextSwitches();
        const double cpuBefore = qel::bench::cpuSeconds();
        const auto begin = std::chrono::steady_clock::now();
        for (int i = 0; i < 300; ++i) {
            logFixed(i);
            std::this_thread::sleep_until(begin + std::chrono::milliseconds(10 * (i + 1)));
        }
        const double seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
        state.SetIterationTime(seconds);
        state.counters["switches_per_second"] =
            static_cast<double>(qel::bench::contextSwitches() - switchesBefore) / seconds;
        state.counters["cpu_percent"] = 100.0 * (qel::bench::cpuSeconds() - cpuBefore) / seconds;
    }
    Logger::startFile(library().filePath, true);
    viewer.reset();
    if (reader > 0) {
        ::kill(reader, SIGTERM);
        ::waitpid(reader, nullptr, 0);
    }
}
BENCHMARK(BM_Quiet)->DenseRange(0, 2)->ArgName("output")->Iterations(1)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
