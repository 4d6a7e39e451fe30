// Start-up, from outside: each iteration is a round that starts every program of a benchmark
// once (posix_spawn, as a shell would; the order alternates between rounds), waits for it and
// reads the stamps it wrote (Stamps.h). Rounds interleave the programs, so that a busy machine
// slows them alike; the counters are medians over the rounds, in microseconds.
//
// BM_FirstRecord: one record into a new file, the library beside spdlog doing the same (the
// record is in the file, the page cache, when the call returns; the driver checks that the file
// holds it). Per program:
//   *_first_record_us  from just before the start to the record in the file (the time column
//                      is the library's, as a mean)
//   *_to_main_us       loading and relocating every library, and all static initialisers
//   *_create_us        Logger::create (spdlog: basic_logger_mt, which opens the file)
//   *_start_file_us    Logger::startFile
//   *_record_us        finishInit and the record (spdlog: the record and its flush)
//   *_process_us       until the process is reaped (exit and teardown included)
// BM_BeforeMain: an empty program (main only) shows what comes before main, to_main_us each:
//   empty             the C++ runtime alone
//   dependencies      with the libraries the library needs (its DT_NEEDED, preloaded)
//   boost_regex_so    with the shared Boost.Regex and the ICU it needs, preloaded
//   boost_iostreams_so with the shared Boost.Iostreams and its bzip2, xz and zstd, preloaded
//   linked            linked against the library
//   static_init_us    the library's static initialisers alone, between the probes of Probes.h
// With QEL_BENCH_BASELINE_LIBRARY_DIR naming a directory that holds another build's
// libqel_logging_sh.so.1, the library's programs (but the probes) also run against that one
// (baseline_*), in the same rounds. Files go to $QEL_BENCH_DIR (default /tmp).
#include <benchmark/benchmark.h>

#include <elf.h>
#include <fcntl.h>
#include <spawn.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "Stamps.h"

extern char** environ;

namespace {

// Rounds per benchmark: a few seconds in all, enough for stable medians.
constexpr int kRounds = 200;

struct Run {
    uint64_t start = 0;
    uint64_t reaped = 0;
    uint64_t stamps[startup::kMaxStamps] = {};
    int stampCount = 0;
};

std::string benchPath(const std::string& stem) {
    const char* dir = getenv("QEL_BENCH_DIR");
    return std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/qel_bench_startup_" +
           stem + "_" + std::to_string(getpid());
}

std::string baselineDir() {
    const char* dir = getenv("QEL_BENCH_BASELINE_LIBRARY_DIR");
    return dir != nullptr ? dir : "";
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The DT_NEEDED names of a 64-bit ELF shared object, without the dynamic loader; empty when
// the file is not one.
std::vector<std::string> neededLibraries(const std::string& path) {
    const std::string image = readFile(path);
    std::vector<std::string> names;
    Elf64_Ehdr header;
    if (image.size() < sizeof header)
        return names;
    memcpy(&header, image.data(), sizeof header);
    if (memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64 ||
        header.e_phoff + header.e_phnum * sizeof(Elf64_Phdr) > image.size())
        return names;
    std::vector<Elf64_Phdr> segments(header.e_phnum);
    memcpy(segments.data(), image.data() + header.e_phoff, header.e_phnum * sizeof(Elf64_Phdr));
    auto offsetOf = [&segments](uint64_t address) -> uint64_t {
        for (const Elf64_Phdr& s : segments) {
            if (s.p_type == PT_LOAD && address >= s.p_vaddr && address < s.p_vaddr + s.p_filesz)
                return s.p_offset + (address - s.p_vaddr);
        }
        return 0;
    };
    for (const Elf64_Phdr& s : segments) {
        if (s.p_type != PT_DYNAMIC || s.p_offset + s.p_filesz > image.size())
            continue;
        std::vector<Elf64_Dyn> entries(s.p_filesz / sizeof(Elf64_Dyn));
        memcpy(entries.data(), image.data() + s.p_offset, entries.size() * sizeof(Elf64_Dyn));
        uint64_t strings = 0;
        for (const Elf64_Dyn& e : entries) {
            if (e.d_tag == DT_STRTAB)
                strings = offsetOf(e.d_un.d_ptr);
        }
        for (const Elf64_Dyn& e : entries) {
            if (e.d_tag != DT_NEEDED || strings == 0 || strings + e.d_un.d_val >= image.size())
                continue;
            const std::string name(image.c_str() + strings + e.d_un.d_val);
            if (name.rfind("ld-linux", 0) != 0)
                names.push_back(name);
        }
    }
    return names;
}

std::string joined(const std::vector<std::string>& names) {
    std::string text;
    for (const std::string& name : names)
        text += (text.empty() ? "" : ":") + name;
    return text;
}

// The read end stays with the driver (non-blocking, drained after each run); each program gets
// the write end as descriptor 3.
struct StampPipe {
    StampPipe() {
        int fds[2];
        if (pipe(fds) != 0)
            return;
        // Above 3, so that handing the write end over as 3 is always a real dup2.
        readEnd = fcntl(fds[0], F_DUPFD_CLOEXEC, 10);
        writeEnd = fcntl(fds[1], F_DUPFD_CLOEXEC, 10);
        close(fds[0]);
        close(fds[1]);
        fcntl(readEnd, F_SETFL, O_NONBLOCK);
    }
    int readEnd = -1;
    int writeEnd = -1;
};

StampPipe& stampPipe() {
    static StampPipe instance;
    return instance;
}

// A program of a round: what it is started with and how its stamps become samples.
struct Program {
    std::string name;
    std::string path;
    int stamps;
    std::vector<std::string> parts;  // the names of the spans between consecutive stamps
    bool writesFile;
    std::vector<std::string> environment;  // added to the driver's
};

// Starts the program (with the file as its argument, when given), waits for it and collects its
// stamps. An error text when it could not be started, failed or reported other than its stamps.
std::string runProgram(const Program& program, const std::string& file, Run& run) {
    StampPipe& pipe = stampPipe();
    if (pipe.readEnd < 0 || pipe.writeEnd < 0)
        return "no pipe";
    std::vector<char*> envp;
    for (char** e = environ; *e != nullptr; ++e)
        envp.push_back(*e);
    for (const std::string& e : program.environment)
        envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipe.writeEnd, startup::kStampDescriptor);
    char* argv[] = {const_cast<char*>(program.path.c_str()),
                    file.empty() ? nullptr : const_cast<char*>(file.c_str()), nullptr};
    pid_t pid = -1;
    run.start = startup::stampNs();
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv, envp.data());
    int status = 0;
    const bool reaped = spawned == 0 && waitpid(pid, &status, 0) == pid;
    run.reaped = startup::stampNs();
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        return "cannot start " + program.path + ": " + strerror(spawned);
    const ssize_t got = read(pipe.readEnd, run.stamps, sizeof run.stamps);
    run.stampCount = got > 0 ? static_cast<int>(got / static_cast<ssize_t>(sizeof(uint64_t))) : 0;
    if (!reaped || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return program.name + " failed";
    if (run.stampCount != program.stamps)
        return program.name + " reported " + std::to_string(run.stampCount) + " stamps, not " +
               std::to_string(program.stamps);
    if (!file.empty() && readFile(file).find("first record 1") == std::string::npos)
        return program.name + ": the record is not in the file";
    return std::string();
}

double us(uint64_t from, uint64_t to) {
    return to > from ? static_cast<double>(to - from) / 1000.0 : 0.0;
}

// Samples per counter name; reported as medians.
struct Samples {
    void add(const std::string& name, double value) { values[name].push_back(value); }
    void report(benchmark::State& state) {
        for (auto& [name, list] : values) {
            std::sort(list.begin(), list.end());
            state.counters[name] = list.empty() ? 0.0 : list[list.size() / 2];
        }
    }
    std::map<std::string, std::vector<double> > values;
};

// Runs one round of programs, the runs by program name; false (and the benchmark skipped) when
// one of them failed.
bool runRound(benchmark::State& state, const std::vector<Program>& programs, int round,
              bool withProcess, Samples& samples, std::map<std::string, Run>& runs) {
    for (size_t k = 0; k < programs.size(); ++k) {
        const Program& program = programs[round % 2 == 0 ? k : programs.size() - 1 - k];
        const std::string file = program.writesFile ? benchPath(program.name) : std::string();
        if (!file.empty())
            unlink(file.c_str());
        Run run;
        const std::string error = runProgram(program, file, run);
        if (!file.empty())
            unlink(file.c_str());
        if (!error.empty()) {
            state.SkipWithError(error.c_str());
            return false;
        }
        const std::string prefix = program.name + "_";
        samples.add(prefix + "to_main_us", us(run.start, run.stamps[0]));
        for (size_t i = 0; i < program.parts.size(); ++i)
            samples.add(prefix + program.parts[i], us(run.stamps[i], run.stamps[i + 1]));
        if (withProcess)
            samples.add(prefix + "process_us", us(run.start, run.reaped));
        runs[program.name] = run;
    }
    return true;
}

// The library's programs against this build's library and, when given, the baseline's.
void addLibraryPrograms(std::vector<Program>& programs, const Program& program) {
    programs.push_back(program);
    const std::string baseline = baselineDir();
    if (!baseline.empty()) {
        Program other = program;
        other.name = "baseline_" + program.name;
        other.environment.push_back("LD_LIBRARY_PATH=" + baseline);
        programs.push_back(other);
    }
}

void BM_FirstRecord(benchmark::State& state) {
    std::vector<Program> programs;
    addLibraryPrograms(
        programs, {"qel", STARTUP_QEL, 4, {"create_us", "start_file_us", "record_us"}, true, {}});
    programs.push_back({"spdlog", STARTUP_SPDLOG, 3, {"create_us", "record_us"}, true, {}});
    Samples samples;
    int round = 0;
    for (auto _ : state) {
        std::map<std::string, Run> runs;
        if (!runRound(state, programs, round++, true, samples, runs))
            return;
        for (const Program& program : programs) {
            const Run& run = runs[program.name];
            samples.add(program.name + "_first_record_us",
                        us(run.start, run.stamps[program.stamps - 1]));
        }
        const Run& qel = runs["qel"];
        state.SetIterationTime(us(qel.start, qel.stamps[3]) / 1e6);
    }
    samples.report(state);
}
BENCHMARK(BM_FirstRecord)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(kRounds);

void BM_BeforeMain(benchmark::State& state) {
    const std::string needed = joined(neededLibraries(STARTUP_LIBRARY));
    if (needed.empty()) {
        state.SkipWithError("cannot read the library's dependencies");
        return;
    }
    std::vector<Program> programs = {
        {"empty", STARTUP_EMPTY, 1, {}, false, {}},
        {"dependencies", STARTUP_EMPTY, 1, {}, false, {"LD_PRELOAD=" + needed}},
        {"boost_regex_so", STARTUP_EMPTY, 1, {}, false, {"LD_PRELOAD=" STARTUP_BOOST_REGEX_SO}},
        {"boost_iostreams_so",
         STARTUP_EMPTY,
         1,
         {},
         false,
         {"LD_PRELOAD=" STARTUP_BOOST_IOSTREAMS_SO}},
    };
    addLibraryPrograms(programs, {"linked", STARTUP_LINKED, 1, {}, false, {}});
    // Stamps: main, the probes' before and after, and the records the "before" probe saw. Not
    // against the baseline: the probe needs what this build's library needs, not what that one
    // needs, so that one's dependencies could be initialised between the probes.
    programs.push_back({"probed", STARTUP_PROBED, 4, {}, false, {}});
    if (!baselineDir().empty()) {
        const std::string baselineNeeded =
            joined(neededLibraries(baselineDir() + "/libqel_logging_sh.so.1"));
        programs.push_back({"baseline_dependencies",
                            STARTUP_EMPTY,
                            1,
                            {},
                            false,
                            {"LD_PRELOAD=" + baselineNeeded}});
    }
    Samples samples;
    int round = 0;
    for (auto _ : state) {
        std::map<std::string, Run> runs;
        if (!runRound(state, programs, round++, false, samples, runs))
            return;
        const Run& probed = runs["probed"];
        if (probed.stamps[3] != 0 || probed.stamps[1] == 0 || probed.stamps[2] < probed.stamps[1]) {
            state.SkipWithError("the probes did not run around the library's initialisers");
            return;
        }
        samples.add("static_init_us", us(probed.stamps[1], probed.stamps[2]));
        const Run& linked = runs["linked"];
        state.SetIterationTime(us(linked.start, linked.stamps[0]) / 1e6);
    }
    samples.values.erase("probed_to_main_us");
    samples.report(state);
}
BENCHMARK(BM_BeforeMain)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(kRounds);

}  // namespace

BENCHMARK_MAIN();
