#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qel::test {

// What a finished child did.
struct ChildResult {
    int status = -1;  // exit status; -1 when it did not exit normally
    int signal = 0;   // the signal that ended it, 0 when it exited
    std::string out;  // standard output
    std::string err;  // standard error
    bool timedOut = false;
};

// How to run a program: arguments, standard input, environment changes (nullopt unsets).
struct ChildOptions {
    std::string input;
    std::map<std::string, std::optional<std::string>> env;
    std::chrono::milliseconds timeout = std::chrono::seconds(120);
    // Standard output goes to this path instead of being captured (for instance /dev/full).
    std::string stdoutPath;
};

// Runs argv[0] (a path) with the arguments and waits for it; a child that outlives the
// timeout is killed. The child dies with the test process (PR_SET_PDEATHSIG).
ChildResult runProgram(const std::vector<std::string>& argv, const ChildOptions& options = {});

// Runs `body` in a forked child of the test process and returns what it did: its exit status
// is body()'s result, or 1 when a gtest expectation failed inside it. For tests that need a
// process of their own (fresh process-wide state, a crash, an exit hook).
ChildResult runInChild(const std::function<int()>& body,
                       std::chrono::milliseconds timeout = std::chrono::seconds(120));

// For a child forked while other threads of its parent ran: its exit() runs no leak check (a
// sanitizer build's), which would count the memory of the threads that did not come along.
void skipLeakCheckAtExit();

// A started background program, stopped (SIGTERM, then SIGKILL) by stop() or the destructor.
class BackgroundProcess {
public:
    BackgroundProcess() = default;
    ~BackgroundProcess();
    BackgroundProcess(const BackgroundProcess&) = delete;
    BackgroundProcess& operator=(const BackgroundProcess&) = delete;

    // Starts argv with standard output and error appended to outPath; false when fork fails.
    bool start(const std::vector<std::string>& argv, const std::string& outPath,
               const std::map<std::string, std::optional<std::string>>& env = {});
    // Sends SIGTERM and waits (SIGKILL after two seconds); returns the exit status or -1.
    int stop();
    // Sends a signal without waiting.
    void signal(int sig);
    // Waits for the process to end by itself; the exit status, or -1 on timeout or signal.
    int wait(std::chrono::milliseconds timeout);
    bool running();
    pid_t pid() const { return m_Pid; }

private:
    pid_t m_Pid = -1;
};

}  // namespace qel::test
