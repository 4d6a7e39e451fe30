/*
 * Runs programs or functions in forked children and collects their output and exit state. For the
 * two blocking calls, output goes to files in a temporary directory, which are read only after
 * collect() has reaped the child, so large output cannot fill a pipe and stall it.
 * BackgroundProcess instead returns at once and holds the child in m_Pid; whichever method reaps
 * the child sets m_Pid to -1, so a pid is never signalled after the system may have reused it.
 */
#include "support/ChildProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/TempDir.h"

namespace qel::test {

namespace {

std::atomic<bool> s_SkipLeakCheck{false};

// A value overwrites the variable, an empty optional removes it, and the rest is inherited. Runs
// after the fork, so the parent's environment stays as it was.
void applyEnv(const std::map<std::string, std::optional<std::string>>& env) {
    for (const auto& [name, value] : env) {
        if (value)
            ::setenv(name.c_str(), value->c_str(), 1);
        else
            ::unsetenv(name.c_str());
    }
}

// Dies with the parent, so that nothing a test started outlives a crashed test.
bool tieToParent(pid_t parent) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The parent may have died before prctl took effect, and then no signal would ever come; a
    // changed parent pid reveals that.
    return ::getppid() == parent;
}

// Waits for pid until the deadline; kills it when the deadline passes.
void collect(pid_t pid, std::chrono::milliseconds timeout, ChildResult& result) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    for (;;) {
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid)
            break;
        if (done < 0)
            return;
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            // The status decoded below then normally shows SIGKILL, so timedOut is what tells a
            // timeout from another kill.
            result.timedOut = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (WIFEXITED(status))
        result.status = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        result.signal = WTERMSIG(status);
}

// Starts argv with standard input, output and error on the given files (output and error
// appended or truncated); the child dies with the test process. -1 when fork fails.
pid_t spawn(const std::vector<std::string>& argv,
            const std::map<std::string, std::optional<std::string>>& env, const std::string& in,
            const std::string& out, const std::string& err, bool append) {
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const int outFlags = O_WRONLY | O_CREAT | (append ? O_APPEND : O_TRUNC);
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid != 0)
        return pid;
    if (!tieToParent(parent))
        ::_exit(127);
    applyEnv(env);
    const int fi = ::open(in.c_str(), O_RDONLY);
    const int fo = ::open(out.c_str(), outFlags, 0600);
    // One shared descriptor means one file offset; two truncating opens of the same file would
    // overwrite each other's output.
    const int fe = err == out ? fo : ::open(err.c_str(), outFlags, 0600);
    if (fi < 0 || fo < 0 || fe < 0)
        ::_exit(126);
    ::dup2(fi, 0);
    ::dup2(fo, 1);
    ::dup2(fe, 2);
    ::execv(args[0], args.data());
    ::_exit(127);
}

}  // namespace

ChildResult runProgram(const std::vector<std::string>& argv, const ChildOptions& options) {
    TempDir io("qel-child");
    const std::string in = io.write("stdin", options.input);
    const std::string out = options.stdoutPath.empty() ? io.file("stdout") : options.stdoutPath;
    const std::string err = io.file("stderr");
    const pid_t pid = spawn(argv, options.env, in, out, err, false);
    ChildResult result;
    if (pid < 0)
        return result;
    collect(pid, options.timeout, result);
    if (options.stdoutPath.empty())
        result.out = readFile(out);
    result.err = readFile(err);
    return result;
}

// Flushes stdio before forking, or text still buffered would be written by both processes. The
// body works on a copy of memory, so only its status and output reach the caller.
ChildResult runInChild(const std::function<int()>& body, std::chrono::milliseconds timeout) {
    TempDir io("qel-child");
    const std::string out = io.file("stdout"), err = io.file("stderr");
    ::fflush(nullptr);
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (!tieToParent(parent))
            ::_exit(127);
        const int fo = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        const int fe = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fo >= 0 && fe >= 0) {
            ::dup2(fo, 1);
            ::dup2(fe, 2);
        }
        // A failed expectation is recorded only in the child's memory, so it is turned into a
        // nonzero status.
        int status = body();
        if (::testing::Test::HasFailure() && status == 0)
            status = 1;
        ::fflush(nullptr);
        ::_exit(status);
    }
    ChildResult result;
    if (pid < 0)
        return result;
    collect(pid, timeout, result);
    result.out = readFile(out);
    result.err = readFile(err);
    return result;
}

void skipLeakCheckAtExit() {
    s_SkipLeakCheck.store(true);
}

BackgroundProcess::~BackgroundProcess() {
    stop();
}

// True means only that the fork worked: a failed exec shows up later as exit status 127. Expects
// no child to be running, since m_Pid is replaced.
bool BackgroundProcess::start(const std::vector<std::string>& argv, const std::string& outPath,
                              const std::map<std::string, std::optional<std::string>>& env) {
    m_Pid = spawn(argv, env, "/dev/null", outPath, outPath, true);
    return m_Pid > 0;
}

int BackgroundProcess::stop() {
    if (m_Pid <= 0)
        return -1;
    ::kill(m_Pid, SIGTERM);
    int status = wait(std::chrono::seconds(2));
    // wait() also gives -1 for a child that died from a signal; a pid still set means it was not
    // reaped.
    if (m_Pid > 0) {
        ::kill(m_Pid, SIGKILL);
        int raw = 0;
        ::waitpid(m_Pid, &raw, 0);
        m_Pid = -1;
        status = -1;
    }
    return status;
}

void BackgroundProcess::signal(int sig) {
    // The check matters because kill() with 0 or -1 addresses a whole group of processes.
    if (m_Pid > 0)
        ::kill(m_Pid, sig);
}

// A timeout keeps m_Pid, so the call can be repeated; a death by signal also returns -1 but clears
// it.
int BackgroundProcess::wait(std::chrono::milliseconds timeout) {
    if (m_Pid <= 0)
        return -1;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        int raw = 0;
        const pid_t done = ::waitpid(m_Pid, &raw, WNOHANG);
        if (done == m_Pid) {
            m_Pid = -1;
            return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
        }
        if (done < 0 || std::chrono::steady_clock::now() > deadline)
            return -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// Reaps a finished child and drops its status, so a later wait() returns -1.
bool BackgroundProcess::running() {
    if (m_Pid <= 0)
        return false;
    int raw = 0;
    if (::waitpid(m_Pid, &raw, WNOHANG) == m_Pid) {
        m_Pid = -1;
        return false;
    }
    return true;
}

}  // namespace qel::test

// LeakSanitizer asks for this at exit when the program defines it.
extern "C" __attribute__((visibility("default"))) int __lsan_is_turned_off() {
    return qel::test::s_SkipLeakCheck.load() ? 1 : 0;
}
