#pragma once

#include <benchmark/benchmark.h>

#include <functional>
#include <string>
#include <vector>

namespace qel::bench {

// A running count of the process (allocations, system calls, lost records...), read before and
// after a timed loop; the difference over the records is reported under `name`.
struct Tally {
    std::string name;
    // A negative reading means the count is not available here: the figure is then -1.
    std::function<long long()> read;
    // Counts each reading itself adds (a system-call counter read by a system call).
    long long perReading = 0;
    // A count of the whole process: with several threads, thread 0 reports it over the records
    // of all of them.
    bool wholeProcess = false;
};

// Reports the tallies per record beside the time, and the items processed; with
// `wallNsPerRecord`, also wall time over the records (of every thread).
class PerRecord {
public:
    explicit PerRecord(std::vector<Tally> tallies, bool wallNsPerRecord = false);
    void report(benchmark::State& state) const;

private:
    std::vector<Tally> m_Tallies;
    std::vector<long long> m_Before;
    bool m_WallNsPerRecord;
};

// System calls made by the calling thread from its construction on (a per-thread perf counter on
// raw_syscalls:sys_enter); not available when the kernel does not allow it.
class ThreadSyscalls {
public:
    ThreadSyscalls();
    ~ThreadSyscalls();
    ThreadSyscalls(const ThreadSyscalls&) = delete;
    ThreadSyscalls& operator=(const ThreadSyscalls&) = delete;

    // -1 when not available; each reading is one system call of its own.
    long long read() const;
    // The tally of this counter.
    Tally tally(const char* name) const;

private:
    int m_Fd = -1;
};

// Write-type system calls of the whole process so far (syscw of /proc/self/io).
long long processWriteSyscalls();
// Context switches of every thread of the process so far.
long long contextSwitches();
// User and system CPU time of the process so far.
double cpuSeconds();
// RssFile and RssShmem (a file on tmpfs) of the process, in KiB.
long residentFileKiB();

// Pins the calling thread to the first CPU it may run on.
void pinToOneCpu();
// CLOCK_MONOTONIC in nanoseconds.
unsigned long long nowNs();

}  // namespace qel::bench
