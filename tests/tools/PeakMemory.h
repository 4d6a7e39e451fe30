#pragma once

// Peak resident memory: of a program run to its end, or of this process since a reset (in a
// child of the test, see runInChild, so that the test process's own history does not count).
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdlib.h>

#include <fstream>
#include <string>
#include <vector>

#include "support/TempDir.h"

extern char** environ;

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QEL_PEAK_MEMORY_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define QEL_PEAK_MEMORY_SANITIZED 1
#endif
#endif

namespace qel::test {

// Whether peak memory says what a program needs: a sanitizer's shadow memory and quarantine
// (in the tests and the programs of such a build) hold far more than the program itself.
#ifdef QEL_PEAK_MEMORY_SANITIZED
constexpr bool kPeakMemoryMeaningful = false;
#else
constexpr bool kPeakMemoryMeaningful = true;
#endif

struct MeasuredRun {
    int status = -1;  // exit status, -1 when it did not exit normally
    long peakKb = 0;  // largest resident set
    std::string err;  // standard error
};

// GNU time measures the program it runs: the largest resident set of a child of this process
// would include this process's own (the child shares its memory until it executes the program).
constexpr const char* kTimeProgram = "/usr/bin/time";

inline bool canMeasureRuns() {
    return ::access(kTimeProgram, X_OK) == 0;
}

// Runs argv with standard output to `out` and standard error captured, and measures it.
inline MeasuredRun runMeasured(const std::vector<std::string>& argv, const TempDir& dir,
                               const std::string& out = "/dev/null") {
    MeasuredRun result;
    const std::string errPath = dir.file("measured.err");
    const std::string peakPath = dir.file("measured.peak");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, 2, errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    std::vector<std::string> timed{kTimeProgram, "-f", "%M", "-o", peakPath};
    timed.insert(timed.end(), argv.begin(), argv.end());
    std::vector<char*> args;
    for (const auto& a : timed)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    pid_t pid;
    const int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        return result;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
    }
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    const std::string peak = readFile(peakPath);
    // The last line: time writes "Command exited with non-zero status" before it.
    const size_t line = peak.find_last_of("\n", peak.size() >= 2 ? peak.size() - 2 : 0);
    result.peakKb = std::atol(peak.c_str() + (line == std::string::npos ? 0 : line + 1));
    result.err = readFile(errPath);
    return result;
}

// Forgets this process's peak resident set, so that peakMemoryKb() measures from now on.
inline void resetPeakMemory() {
    std::ofstream("/proc/self/clear_refs") << "5";
}

// This process's largest resident set since it started or since resetPeakMemory().
inline long peakMemoryKb() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.compare(0, 6, "VmHWM:") == 0)
            return std::stol(line.substr(6));
    return -1;
}

// This process's resident set now.
inline long memoryKb() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.compare(0, 6, "VmRSS:") == 0)
            return std::stol(line.substr(6));
    return -1;
}

}  // namespace qel::test
