// Records per second decoding a 100 MB DLT file of mixed records (texts of all sizes, notes,
// announcements, small and large protobuf records, compressed and fragmented ones), written by
// the library's file output: the decoding library in this process to text and to JSON Lines,
// the qel-dlt-decode program to text and to JSON, and dlt-convert -a on the same file. The
// programs run as children with their output going to /dev/null; each is timed from start to
// exit.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <qel/base/log/Context.h>
#include <qel/base/log/Logger.h>
#include <qel/base/log/PerfLog.pb.h>
#include <qel/base/os/ThreadName.pb.h>

#include "dltdecode/Decoder.h"
#include "dltdecode/Format.h"
#include "dltdecode/StreamSplitter.h"
#include "tools/HostileInputs.h"

// Handed to posix_spawn so that the child programs run with this process's environment.
extern char** environ;

namespace {

using namespace qel::tools::dltdecode;

// 104,857,600 bytes. This is the size at which writing stops, not the exact length of the file.
constexpr size_t kFileSize = size_t(100) << 20;

// Even items are START and odd ones END, 17 us apart: item 0 starts at 1000000 and item 1 ends at
// 1000017 with duration 17. An even count therefore leaves no START without its END.
NPerfLog::PerfLog batch(int items) {
    NPerfLog::PerfLog m;
    auto* lookup = m.add_lookups();
    lookup->set_id(42);
    lookup->set_name("bench.monitor");
    for (int i = 0; i < items; ++i) {
        auto* item = m.add_items();
        item->set_type(i % 2 ? NPerfLog::Item::END : NPerfLog::Item::START);
        item->set_timestamp_us(1000000 + 17 * static_cast<uint64_t>(i));
        item->set_id(42);
        if (i % 2)
            item->set_duration_us(17);
        item->set_text("phase " + std::to_string(i));
    }
    return m;
}

// The mixed file, written once per run by the library's file output.
class MixedFile {
public:
    MixedFile() {
        // The process id keeps the files of benchmark runs going on at the same time apart.
        m_Path = std::string(getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp") + "/qel_bench_decode_" +
                 std::to_string(getpid()) + ".dlt";
        using namespace qel::base::log;
        Logger::create("BNCH", "decode benchmark", "ECU7", nullptr, 0x400, 1024, 100, true, false);
        Logger::startFile(m_Path, true);
        Logger::finishInit();
        ContextStandard texts("bench::decode::Texts", 0xD1F, nullptr);
        ContextStandard details("bench::decode::Details", 0xD1F, nullptr);
        ContextStandard kpi("bench::decode::Monitor::KPI", 0xD1F, nullptr);
        const NPerfLog::PerfLog small = batch(6);
        const NPerfLog::PerfLog large = batch(400);
        NThreadName::ThreadName name;
        name.set_pid(static_cast<uint32_t>(getpid()));
        name.set_tid(77);
        name.set_name("bench-worker");
        const std::string medium(180, 'm');
        struct stat st {};
        // The size is looked up once per round of 502 logging calls, which spares a stat per
        // record and lets the last round run past the limit. A failing stat also ends the loop, so
        // a file that cannot be created does not make it endless.
        for (unsigned long i = 0;
             ::stat(m_Path.c_str(), &st) == 0 && static_cast<size_t>(st.st_size) < kFileSize; ++i) {
            for (int k = 0; k < 100; ++k) {
                texts.debug("request %lu served in %d us", i, k);
                texts.warn("queue at %d%% of its capacity", k);
                details.verbose("%s %lu", medium.c_str(), i);
                texts.error("state %d: %s", k, "a short failure text");
                kpi.debug(small);
            }
            // Once per round, against 100 small batches: 400 items make this the large record of
            // the mix.
            kpi.debug(large);
            details.debug(name);
        }
        // The output is reset before the file is read back, so that the bytes and the count below
        // describe the file after the last record.
        Logger::reset(false);
        // The whole file is held in memory, so the in-process runs do no file reading while timed;
        // the child programs read it themselves.
        std::ifstream in(m_Path, std::ios::binary);
        m_Bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        m_Messages = countMessages();
    }
    // The only instance is a static, so the file goes at normal exit; a run that is killed leaves
    // it behind.
    ~MixedFile() { ::unlink(m_Path.c_str()); }

    const std::string& path() const { return m_Path; }
    const std::string& bytes() const { return m_Bytes; }
    size_t messages() const { return m_Messages; }

private:
    // Counts messages as the splitter delivers them, fragments included, and ignores problems.
    // Every benchmark uses this number as its items per pass, so their rates can be compared even
    // though Formatter writes no line for a fragment.
    size_t countMessages() const {
        struct Counter : MessageHandler {
            size_t n = 0;
            void onMessage(const RawMessage&) override { ++n; }
            void onProblem(const StreamProblem&) override {}
        } counter;
        StreamSplitter splitter(StreamSplitter::Framing::Storage);
        splitter.feed(reinterpret_cast<const uint8_t*>(m_Bytes.data()), m_Bytes.size(), counter);
        splitter.finish(counter);
        return counter.n;
    }

    std::string m_Path;
    std::string m_Bytes;
    size_t m_Messages = 0;
};

// Built on the first call and shared by all benchmarks. Callers must make that call before their
// timed loop, or writing the file would be measured.
const MixedFile& mixedFile() {
    static const MixedFile file;
    return file;
}

// Decodes and formats; the lines go into a buffer that is dropped every 256 KiB, as the tool
// writes them out.
class Formatter : public MessageHandler, public RecordSink {
public:
    Formatter(bool json)
        : m_Json(json),
          m_Decoder(std::make_shared<TypeRegistry>(TypeRegistry::withBuiltinTypes())) {}
    // The splitter calls this for each message, and the decoder hands its results back to onRecord
    // of the same object.
    void onMessage(const RawMessage& message) override { m_Decoder.decode(message, *this); }
    void onProblem(const StreamProblem&) override {}
    void onRecord(const Record& record) override {
        if (record.kind == RecordKind::Fragment)
            return;
        if (m_Json)
            appendJsonLine(record, m_Out);
        else
            appendTextLine(record, m_Out);
        // Checked after the append, so the buffer can exceed 262,144 bytes by part of a line. What
        // remains below the limit at the end is dropped with the object.
        if (m_Out.size() > (256u << 10)) {
            benchmark::DoNotOptimize(m_Out.data());
            m_Out.clear();
        }
    }

private:
    bool m_Json;
    Decoder m_Decoder;
    std::string m_Out;
};

void decodeInProcess(benchmark::State& state, bool json) {
    const MixedFile& file = mixedFile();
    for (auto _ : state) {
        // A new formatter and splitter per iteration, so that no decoding state carries over from
        // the pass before; setting them up is part of the time.
        Formatter formatter(json);
        StreamSplitter splitter(StreamSplitter::Framing::Storage);
        splitter.feed(reinterpret_cast<const uint8_t*>(file.bytes().data()), file.bytes().size(),
                      formatter);
        splitter.finish(formatter);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * file.messages()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * file.bytes().size()));
}

void BM_LibraryToText(benchmark::State& state) {
    decodeInProcess(state, false);
}
void BM_LibraryToJson(benchmark::State& state) {
    decodeInProcess(state, true);
}

// Runs a program with its output to /dev/null and times it; false when it did not exit 0.
bool timedRun(const std::vector<std::string>& argv, double& seconds) {
    // seconds is set once the child has been started and waited for, even if it then failed; if
    // the start fails it stays untouched.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char*> args;
    // The pointers refer to the strings in argv, which must outlive the spawn; the null pointer
    // after them ends the list.
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // Started before the spawn, so process creation and program start-up count as well.
    const auto start = std::chrono::steady_clock::now();
    pid_t pid;
    // Returns the error number itself rather than setting errno. PATH is not searched, so argv[0]
    // must be a usable path.
    const int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        return false;
    int status = 0;
    ::waitpid(pid, &status, 0);
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // A child ended by a signal has no exit code and counts as failed.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void program(benchmark::State& state, const std::vector<std::string>& argv) {
    const MixedFile& file = mixedFile();
    for (auto _ : state) {
        double seconds = 0;
        if (!timedRun(argv, seconds)) {
            // The return is needed: SkipWithError marks the run as failed but does not leave the
            // loop by itself.
            state.SkipWithError(("failed: " + argv[0]).c_str());
            return;
        }
        state.SetIterationTime(seconds);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * file.messages()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * file.bytes().size()));
}

void BM_ToolToText(benchmark::State& state) {
    // Naming the path here already builds the mixed file, before program() starts timing.
    program(state, {QEL_DLT_DECODE, mixedFile().path()});
}
void BM_ToolToJson(benchmark::State& state) {
    program(state, {QEL_DLT_DECODE, "--json", mixedFile().path()});
}
void BM_DltConvert(benchmark::State& state) {
    program(state, {QEL_DLT_CONVERT, "-a", mixedFile().path()});
}

// Hostile compressed input beside the mixed file: cut zlib streams (each would inflate to 64 MiB)
// and valid ones of 16 MiB of tiny fields; bytes per second to compare with the mixed file's.
class HostileFile {
public:
    explicit HostileFile(const char* name) {
        for (auto& input : qel::test::hostile::inputs())
            if (std::string(input.name) == name)
                m_Bytes = std::move(input.bytes);
        m_Path = std::string(getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp") +
                 "/qel_bench_decode_hostile_" + std::to_string(getpid()) + ".dlt";
        std::ofstream(m_Path, std::ios::binary) << m_Bytes;
    }
    ~HostileFile() { ::unlink(m_Path.c_str()); }
    const std::string& path() const { return m_Path; }
    size_t size() const { return m_Bytes.size(); }

private:
    std::string m_Path;
    std::string m_Bytes;
};

void hostileProgram(benchmark::State& state, const char* name, bool peer) {
    const HostileFile file(name);
    const std::vector<std::string> argv =
        peer ? std::vector<std::string>{QEL_DLT_CONVERT, "-a", file.path()}
             : std::vector<std::string>{QEL_DLT_DECODE, file.path()};
    for (auto _ : state) {
        double seconds = 0;
        if (!timedRun(argv, seconds)) {
            state.SkipWithError(("failed: " + argv[0]).c_str());
            return;
        }
        state.SetIterationTime(seconds);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * file.size()));
}

void BM_ToolCutZlibStreams(benchmark::State& state) {
    hostileProgram(state, "200 cut zlib streams", false);
}
void BM_DltConvertCutZlibStreams(benchmark::State& state) {
    hostileProgram(state, "200 cut zlib streams", true);
}
void BM_ToolValidZlibBombs(benchmark::State& state) {
    hostileProgram(state, "200 valid zlib bombs", false);
}

BENCHMARK(BM_LibraryToText)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_LibraryToJson)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ToolToText)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
BENCHMARK(BM_ToolToJson)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
BENCHMARK(BM_DltConvert)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
BENCHMARK(BM_ToolCutZlibStreams)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);
BENCHMARK(BM_DltConvertCutZlibStreams)
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(3);
BENCHMARK(BM_ToolValidZlibBombs)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
