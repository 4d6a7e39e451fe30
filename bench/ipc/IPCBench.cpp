// The IPC client output next to the plain file output, in one run:
//
// - BM_LoggingThread/<output>: the cost of one record on the thread that logs it, in this
//   process: the file output (one write(2) per record) and the IPC client output connected to
//   a collecting qel-log process (framing the request and handing it to the socket's worker).
//   Counters: allocs_per_record (operator new calls in the timed loop), lost_per_record (records
//   the output did not take; 0 here, since the clock stops while the socket catches up).
// - BM_ClientProcess/<output>: records per second of one qel-log process logging 100,000
//   records, until they are in the file: written by the process itself (file:), or sent to a
//   collecting qel-log process that writes them into its file (ipc-client:). The time runs from
//   the start of the process until the last record is in the file.
// - BM_TightLoop/<output>: records per second of an application that logs kTightRecords records
//   in a tight loop, as fast as the record path allows and without looking at the output's
//   state in between, until they are in the file: its own file (file), or a collecting qel-log
//   process that writes them into its file, with the client's bound of pending writes refusing
//   what does not fit (ipc_client_drop, the default) or holding the logging thread until there
//   is room (ipc_client_wait, socket_client_full=wait). The time runs from the first record to
//   the last one that arrives; the application is this program, started again as a client.
//   Counters: lost_per_record (records the application's output counted as lost) and
//   logging_s (seconds the application spent in its loop).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include <qel/base/log/Context.h>
#include <qel/base/log/LogHelper.h>
#include <qel/base/log/Logger.h>

#include "support/CountingNew.h"
#include "support/Ports.h"

extern char** environ;

using namespace qel::base::log;

namespace {

constexpr long kProcessRecords = 100000;
const std::string kStartup = "qel-log collects IPC log records on port ";

std::string benchPath(const char* stem) {
    return std::string("/tmp/qel_bench_ipc_") + stem + "_" + std::to_string(getpid()) + ".dlt";
}

pid_t spawn(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0)
        pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

int waitFor(pid_t pid) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Counts, as a file of storage-header framed DLT messages grows, the text records whose text is
// `text`; reads only what was added since the last look.
class RecordCounter {
public:
    // Skips what the file holds already (before the clock starts: the collector's file holds
    // every earlier run).
    RecordCounter(const std::string& path, const std::string& text) : m_Path(path), m_Text(text) {
        count();
        m_Count = 0;
    }
    // The file output grows its file ahead of the records with zero bytes, which records fill
    // later: each count reads on from the end of the last whole message, never past zeros.
    long count() {
        std::ifstream file(m_Path, std::ios::binary);
        if (!file.is_open())
            return 0;
        file.seekg(static_cast<std::streamoff>(m_Offset));
        std::string bytes;
        char buffer[65536];
        while (file.read(buffer, sizeof buffer) || file.gcount() > 0)
            bytes.append(buffer, static_cast<size_t>(file.gcount()));
        size_t at = 0;
        while (at + 16 + 28 <= bytes.size() && bytes.compare(at, 4, "DLT\x01") == 0) {
            const auto* p = reinterpret_cast<const unsigned char*>(bytes.data() + at + 16);
            const size_t length = (size_t{p[2]} << 8) | p[3];
            if (at + 16 + length > bytes.size())
                break;
            // A text record's first argument: type info, 16-bit length, then the text.
            const size_t textLength = p[26] | (size_t{p[27]} << 8);
            if (textLength == m_Text.size() && length >= 28 + textLength &&
                bytes.compare(at + 16 + 28, textLength, m_Text) == 0)
                ++m_Count;
            at += 16 + length;
        }
        m_Offset += at;
        return m_Count;
    }

private:
    std::string m_Path;
    std::string m_Text;
    size_t m_Offset = 0;
    long m_Count = 0;
};

// A collecting qel-log on a loopback port, writing into its own file.
class Collector {
public:
    Collector() : m_Path(benchPath("collected")) {
        for (int attempt = 0; attempt < 10 && m_Port == 0; ++attempt) {
            const unsigned short port = qel::test::freeLoopbackPort();
            RecordCounter started(m_Path, kStartup + std::to_string(port));
            m_Pid = spawn({QEL_LOG_TOOL, "--bind", "127.0.0.1", "--collect", std::to_string(port),
                           "--output", "file:" + m_Path});
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
            bool exited = false;
            while (std::chrono::steady_clock::now() < deadline && m_Port == 0 && !exited) {
                if (started.count() > 0)
                    m_Port = port;
                else if (::waitpid(m_Pid, nullptr, WNOHANG) == m_Pid)
                    exited = true;
                else
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            // A collector that did not come up in time is not left behind.
            if (m_Port == 0 && !exited && m_Pid > 0) {
                ::kill(m_Pid, SIGTERM);
                waitFor(m_Pid);
            }
        }
    }
    ~Collector() {
        ::kill(m_Pid, SIGTERM);
        waitFor(m_Pid);
        ::unlink(m_Path.c_str());
    }
    unsigned short port() const { return m_Port; }
    const std::string& path() const { return m_Path; }

private:
    std::string m_Path;
    pid_t m_Pid = -1;
    unsigned short m_Port = 0;
};

Collector& collector() {
    static Collector instance;
    return instance;
}

// One logger for the whole run; each benchmark starts its output, which replaces the one
// before.
struct Library {
    Library() {
        Logger::create("BNCH", "IPC benchmark", "ECU1", nullptr, 0, 1024, 1000, true, false);
        Logger::startFile(filePath, true);
        Logger::finishInit();
    }
    ~Library() { ::unlink(filePath.c_str()); }
    std::string filePath = benchPath("own");
    ContextStandard context{"bench::IPC", 0xD0F, nullptr};
};

Library& library() {
    static Library instance;
    return instance;
}

// Records are logged in batches well below the socket outputs' bound of pending writes; between
// batches the clock stops until the socket has taken them, so that every record timed is one
// the output took.
constexpr int kBatch = 1000;

void runRecords(benchmark::State& state) {
    ContextStandard& context = library().context;
    for (int i = 0; i < 100; ++i)
        context.warn("value %d of %d", i, 100);
    const unsigned long news = qel::test::newCalls();
    const unsigned int lost = Logger::getLostMessages();
    int i = 0;
    for (auto _ : state) {
        context.warn("value %d of %d", i, 100);
        if (++i % kBatch == 0 && Logger::getPendingMessages() != 0) {
            state.PauseTiming();
            while (Logger::getPendingMessages() != 0)
                std::this_thread::sleep_for(std::chrono::microseconds(50));
            state.ResumeTiming();
        }
    }
    const double records = static_cast<double>(state.iterations());
    state.SetItemsProcessed(state.iterations());
    state.counters["allocs_per_record"] =
        static_cast<double>(qel::test::newCalls() - news) / records;
    state.counters["lost_per_record"] =
        static_cast<double>(Logger::getLostMessages() - lost) / records;
}

void BM_LoggingThread_File(benchmark::State& state) {
    Logger::startFile(library().filePath, true);
    runRecords(state);
}
BENCHMARK(BM_LoggingThread_File)->Name("BM_LoggingThread/file")->UseRealTime();

void BM_LoggingThread_IPCClient(benchmark::State& state) {
    library();
    if (collector().port() == 0) {
        state.SkipWithError("no collector");
        return;
    }
    Logger::startIPCClient("127.0.0.1", collector().port());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!Logger::isConnected() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    runRecords(state);
    // The next repetition starts with nothing in flight.
    while (Logger::getPendingMessages() != 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}
BENCHMARK(BM_LoggingThread_IPCClient)->Name("BM_LoggingThread/ipc_client")->UseRealTime();

// One process logging kProcessRecords records until they are in the file; `output` and `path`
// give the output and the file of each run.
void runClientProcess(benchmark::State& state, const std::function<std::string(long)>& output,
                      const std::function<std::string(long)>& path, const char* stem) {
    long run = 0;
    for (auto _ : state) {
        const std::string text = std::string(stem) + std::to_string(run);
        RecordCounter counter(path(run), text);
        const auto start = std::chrono::steady_clock::now();
        const pid_t pid = spawn({QEL_LOG_TOOL, "--output", output(run), "--count",
                                 std::to_string(kProcessRecords), text});
        if (pid < 0 || waitFor(pid) != 0) {
            state.SkipWithError("qel-log failed");
            return;
        }
        while (counter.count() < kProcessRecords)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        state.SetIterationTime(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        ++run;
    }
    state.SetItemsProcessed(state.iterations() * kProcessRecords);
}

void BM_ClientProcess_File(benchmark::State& state) {
    auto path = [](long run) { return benchPath(("process" + std::to_string(run)).c_str()); };
    runClientProcess(
        state, [&](long run) { return "file:" + path(run); }, path, "own-");
    for (long run = 0; run < static_cast<long>(state.iterations()); ++run)
        ::unlink(path(run).c_str());
}
BENCHMARK(BM_ClientProcess_File)
    ->Name("BM_ClientProcess/file")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

void BM_ClientProcess_IPCClient(benchmark::State& state) {
    if (collector().port() == 0) {
        state.SkipWithError("no collector");
        return;
    }
    const std::string output = "ipc-client:127.0.0.1:" + std::to_string(collector().port());
    runClientProcess(
        state, [&](long) { return output; }, [](long) { return collector().path(); }, "sent-");
}
BENCHMARK(BM_ClientProcess_IPCClient)
    ->Name("BM_ClientProcess/ipc_client")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

constexpr long kTightRecords = 1000000;
constexpr const char* kClientFlag = "--tight-loop-client";

// The application of BM_TightLoop, in a process of its own: `output` is the value of the key
// Logger, `policy` that of socket_client_full. Writes what it measured into `resultPath`:
// the records lost, the seconds of the loop and the time the loop started (steady clock, ns).
int runTightLoopClient(const std::string& output, const std::string& policy, long records,
                       const std::string& text, const std::string& resultPath) {
    LogHelper::initializeLoggingFromString("[main]\nsocket_client_full=" + policy +
                                               "\n[DLT]\nECU=ECU1\nApplication=TGHT\n"
                                               "Buffer=10000\nLogger=" +
                                               output + "\n",
                                           "tight");
    ContextStandard context("bench::Tight", 0xD0F, nullptr);
    const auto connectBy = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!Logger::isConnected() && std::chrono::steady_clock::now() < connectBy)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const unsigned int lostBefore = Logger::getLostMessages();
    const auto start = std::chrono::steady_clock::now();
    for (long i = 0; i < records; ++i)
        context.warn("%s", text.c_str());
    const auto end = std::chrono::steady_clock::now();
    // What is still on its way is delivered before the process ends.
    const auto deliverBy = end + std::chrono::seconds(30);
    while ((Logger::getLogQueueSize() != 0 || Logger::getPendingMessages() != 0) &&
           std::chrono::steady_clock::now() < deliverBy)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const unsigned int lost = Logger::getLostMessages() - lostBefore;
    FILE* result = std::fopen(resultPath.c_str(), "w");
    if (!result)
        return 1;
    std::fprintf(result, "%u %.9f %lld\n", lost, std::chrono::duration<double>(end - start).count(),
                 static_cast<long long>(
                     std::chrono::duration_cast<std::chrono::nanoseconds>(start.time_since_epoch())
                         .count()));
    std::fclose(result);
    return 0;
}

void runTightLoop(benchmark::State& state, const std::function<std::string(long)>& output,
                  const std::function<std::string(long)>& path, const std::string& policy,
                  const char* stem) {
    long run = 0;
    double lost = 0;
    double logging = 0;
    for (auto _ : state) {
        const std::string text = std::string(stem) + std::to_string(run);
        const std::string resultPath = benchPath(("result" + std::to_string(run)).c_str());
        RecordCounter counter(path(run), text);
        const pid_t pid = spawn({"/proc/self/exe", kClientFlag, output(run), policy,
                                 std::to_string(kTightRecords), text, resultPath});
        if (pid < 0 || waitFor(pid) != 0) {
            state.SkipWithError("the client failed");
            return;
        }
        unsigned int runLost = 0;
        double seconds = 0;
        long long startNs = 0;
        std::ifstream result(resultPath);
        if (!(result >> runLost >> seconds >> startNs)) {
            state.SkipWithError("the client reported nothing");
            return;
        }
        ::unlink(resultPath.c_str());
        // The collector writes on after the client ended; what the client lost never comes.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (counter.count() < kTightRecords - static_cast<long>(runLost) &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        const auto arrived = std::chrono::steady_clock::now();
        if (counter.count() < kTightRecords - static_cast<long>(runLost)) {
            state.SkipWithError("records were neither delivered nor counted as lost");
            return;
        }
        const std::chrono::steady_clock::time_point start{std::chrono::nanoseconds(startNs)};
        state.SetIterationTime(std::chrono::duration<double>(arrived - start).count());
        lost += runLost;
        logging += seconds;
        ++run;
    }
    const double records = static_cast<double>(state.iterations()) * kTightRecords;
    state.SetItemsProcessed(state.iterations() * kTightRecords);
    state.counters["lost_per_record"] = lost / records;
    state.counters["logging_s"] = logging / static_cast<double>(state.iterations());
}

void BM_TightLoop_File(benchmark::State& state) {
    auto path = [](long run) { return benchPath(("tight" + std::to_string(run)).c_str()); };
    runTightLoop(
        state, [&](long run) { return "file " + path(run); }, path, "drop", "tight-own-");
    for (long run = 0; run < static_cast<long>(state.iterations()); ++run)
        ::unlink(path(run).c_str());
}
BENCHMARK(BM_TightLoop_File)
    ->Name("BM_TightLoop/file")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

void runTightLoopToCollector(benchmark::State& state, const std::string& policy, const char* stem) {
    if (collector().port() == 0) {
        state.SkipWithError("no collector");
        return;
    }
    const std::string output = "ipc-client 127.0.0.1:" + std::to_string(collector().port());
    runTightLoop(
        state, [&](long) { return output; }, [](long) { return collector().path(); }, policy, stem);
}

void BM_TightLoop_IPCClientDrop(benchmark::State& state) {
    runTightLoopToCollector(state, "drop", "tight-drop-");
}
BENCHMARK(BM_TightLoop_IPCClientDrop)
    ->Name("BM_TightLoop/ipc_client_drop")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

void BM_TightLoop_IPCClientWait(benchmark::State& state) {
    runTightLoopToCollector(state, "wait", "tight-wait-");
}
BENCHMARK(BM_TightLoop_IPCClientWait)
    ->Name("BM_TightLoop/ipc_client_wait")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

}  // namespace

// Started again with kClientFlag, the program is the application of BM_TightLoop.
int main(int argc, char** argv) {
    if (argc == 7 && std::strcmp(argv[1], kClientFlag) == 0)
        return runTightLoopClient(argv[2], argv[3], std::atol(argv[4]), argv[5], argv[6]);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
