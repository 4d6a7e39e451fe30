#include "bench/support/Measures.h"

#include <dirent.h>
#include <linux/perf_event.h>
#include <sched.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <utility>

namespace qel::bench {

PerRecord::PerRecord(std::vector<Tally> tallies, bool wallNsPerRecord)
    : m_Tallies(std::move(tallies)), m_WallNsPerRecord(wallNsPerRecord) {
    m_Before.reserve(m_Tallies.size());
    for (const Tally& t : m_Tallies)
        m_Before.push_back(t.read());
}

void PerRecord::report(benchmark::State& state) const {
    // Every count is read before the report allocates.
    std::vector<long long> after;
    after.reserve(m_Tallies.size());
    for (const Tally& t : m_Tallies)
        after.push_back(t.read());
    const double records = static_cast<double>(state.iterations());
    state.SetItemsProcessed(state.iterations());
    for (size_t i = 0; i < m_Tallies.size(); ++i) {
        const Tally& t = m_Tallies[i];
        if (t.wholeProcess && state.thread_index() != 0)
            continue;
        const double over = t.wholeProcess ? records * state.threads() : records;
        state.counters[t.name] =
            m_Before[i] < 0 || after[i] < 0
                ? -1
                : static_cast<double>(after[i] - m_Before[i] - t.perReading) / over;
    }
    if (m_WallNsPerRecord)
        state.counters["wall_ns_per_record"] =
            benchmark::Counter(records, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

ThreadSyscalls::ThreadSyscalls() {
    FILE* idFile = fopen("/sys/kernel/tracing/events/raw_syscalls/sys_enter/id", "r");
    if (idFile == nullptr)
        idFile = fopen("/sys/kernel/debug/tracing/events/raw_syscalls/sys_enter/id", "r");
    unsigned long long id = 0;
    const bool found = idFile != nullptr && fscanf(idFile, "%llu", &id) == 1;
    if (idFile != nullptr)
        fclose(idFile);
    if (!found)
        return;
    perf_event_attr attr{};
    attr.type = PERF_TYPE_TRACEPOINT;
    attr.size = sizeof(attr);
    attr.config = id;
    attr.disabled = 0;
    attr.exclude_kernel = 0;
    m_Fd = static_cast<int>(::syscall(SYS_perf_event_open, &attr, 0, -1, -1, PERF_FLAG_FD_CLOEXEC));
}

ThreadSyscalls::~ThreadSyscalls() {
    if (m_Fd >= 0)
        ::close(m_Fd);
}

long long ThreadSyscalls::read() const {
    long long count = -1;
    if (m_Fd < 0 || ::read(m_Fd, &count, sizeof count) != sizeof count)
        return -1;
    return count;
}

Tally ThreadSyscalls::tally(const char* name) const {
    return Tally{name, [this] { return read(); }, 1};
}

long long processWriteSyscalls() {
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
    return static_cast<long long>(count);
}

long long contextSwitches() {
    long long total = 0;
    DIR* tasks = ::opendir("/proc/self/task");
    if (tasks == nullptr)
        return -1;
    while (const dirent* entry = ::readdir(tasks)) {
        if (entry->d_name[0] == '.')
            continue;
        std::ifstream status(std::string("/proc/self/task/") + entry->d_name + "/status");
        std::string line;
        while (std::getline(status, line))
            if (line.compare(0, 24, "voluntary_ctxt_switches:") == 0 ||
                line.compare(0, 27, "nonvoluntary_ctxt_switches:") == 0)
                total += std::stoll(line.substr(line.find(':') + 1));
    }
    ::closedir(tasks);
    return total;
}

double cpuSeconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

long residentFileKiB() {
    FILE* status = fopen("/proc/self/status", "r");
    if (status == nullptr)
        return 0;
    char line[128];
    long kib = 0, total = 0;
    while (fgets(line, sizeof line, status) != nullptr) {
        if (sscanf(line, "RssFile: %ld kB", &kib) == 1 ||
            sscanf(line, "RssShmem: %ld kB", &kib) == 1)
            total += kib;
    }
    fclose(status);
    return total;
}

void pinToOneCpu() {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    if (sched_getaffinity(0, sizeof allowed, &allowed) != 0)
        return;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &allowed)) {
            cpu_set_t one;
            CPU_ZERO(&one);
            CPU_SET(cpu, &one);
            sched_setaffinity(0, sizeof one, &one);
            return;
        }
    }
}

unsigned long long nowNs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<unsigned long long>(ts.tv_sec) * 1000000000ULL +
           static_cast<unsigned long long>(ts.tv_nsec);
}

}  // namespace qel::bench
