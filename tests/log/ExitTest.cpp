// exit() while other threads log, as the application that uses the shared library meets it: the
// order in which the exit destroys the library's objects is the shared library's.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include <qel/base/log/Context.h>
#include <qel/base/log/LogHelper.h>
#include <qel/base/log/Logger.h>
#include <qel/base/log/ProcessState.h>

#include "support/ChildProcess.h"
#include "support/Eventually.h"
#include "support/ScopedEnv.h"
#include "support/TempDir.h"

using namespace qel::base::log;
using qel::test::runInChild;

namespace {

// Opened when the exit has begun. Never destroyed: the exit destroys static objects meanwhile.
struct ExitGate {
    std::mutex mutex;
    std::condition_variable opened;
    bool open = false;
};
ExitGate& exitGate() {
    static ExitGate* const gate = new ExitGate;
    return *gate;
}
// Records the writers have made since the exit began.
std::atomic<uint64_t> s_ExitRecords{0};

// An exit handler of the application that takes its time: the exit has destroyed the static
// objects registered after it, while the writers, which waited for the exit with one record
// each, go on logging (into a startup logger with room to spare, say).
void slowExitHandler() {
    {
        std::lock_guard<std::mutex> lock(exitGate().mutex);
        exitGate().open = true;
    }
    exitGate().opened.notify_all();
    qel::test::eventually([] { return s_ExitRecords.load() >= 2000; }, std::chrono::seconds(10));
}

}  // namespace

// exit() while threads log, in every state the logging can be in: each run ends with status 0,
// neither killed by a signal (a mutex destroyed under a thread that still used it) nor hanging.
TEST(ExitWhileThreadsLog, EndsCleanlyInEveryStateOfTheOutput) {
    qel::test::TempDir dir("qel-exit");
    const std::string fifo = dir.file("dlt");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const struct {
        const char* what;
        std::function<bool()> setUp;
    } states[] = {
        {"no logger yet: the startup logger", [] { return true; }},
        {"a logger without output",
         [] {
             return Logger::create("EXIT", "exit", "ECU9", nullptr, 0x40F, 1024, 100, true, false);
         }},
        {"the callback output",
         [] {
             return Logger::create("EXIT", "exit", "ECU9", nullptr, 0x40F, 1024, 100, true,
                                   false) &&
                    Logger::startCallback([](const char*, size_t) {});
         }},
        {"the daemon output",
         [&] {
             // The reader is the child's own and never reads: a full FIFO loses records.
             qel::test::ScopedEnv pipeDir("DLT_PIPE_DIR", dir.path());
             return ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC) >= 0 &&
                    Logger::create("EXIT", "exit", "ECU9", nullptr, 0x40F, 1024, 100, true,
                                   false) &&
                    Logger::startDaemon("");
         }},
        {"set up from configuration, with its exit hook",
         [] {
             LogHelper::registerCallback("none", [](const char*, size_t) {});
             LogHelper::initializeLoggingFromString("[DLT]\nOutput=40f\nLogCallback=none\n", "");
             return static_cast<bool>(Logger::getMessageLogger());
         }},
        {"after the logger was reset",
         [] {
             const bool created =
                 Logger::create("EXIT", "exit", "ECU9", nullptr, 0x40F, 1024, 100, true, false) &&
                 Logger::startCallback([](const char*, size_t) {});
             Logger::reset(false);
             return created;
         }},
    };
    constexpr int kRuns = 12;
    constexpr int kWriters = 4;
    for (const auto& state : states) {
        int clean = 0, signalled = 0, hung = 0, other = 0;
        std::string first;
        for (int run = 0; run < kRuns; ++run) {
            const auto result = runInChild(
                [&] {
                    if (!state.setUp())
                        return 10;
                    GetLogMutex();
                    ::atexit(&slowExitHandler);
                    std::atomic<int> started{0};
                    for (int t = 0; t < kWriters; ++t) {
                        std::thread([t, &started] {
                            ContextStandard context(("exit::writer" + std::to_string(t)).c_str(),
                                                    0x40F, nullptr);
                            context.debug("tick %d", t);
                            started.fetch_add(1);
                            {
                                std::unique_lock<std::mutex> lock(exitGate().mutex);
                                exitGate().opened.wait(lock, [] { return exitGate().open; });
                            }
                            for (;;) {
                                context.debug("tick %d", t);
                                s_ExitRecords.fetch_add(1, std::memory_order_relaxed);
                            }
                        }).detach();
                    }
                    if (!qel::test::eventually([&] { return started.load() == kWriters; }))
                        return 11;
                    ::exit(0);
                    return 0;
                },
                std::chrono::seconds(20));
            if (result.timedOut)
                ++hung;
            else if (result.signal != 0)
                ++signalled;
            else if (result.status == 0)
                ++clean;
            else
                ++other;
            if (first.empty() && (result.timedOut || result.signal != 0 || result.status != 0))
                first = "status " + std::to_string(result.status) + " signal " +
                        std::to_string(result.signal) + ": " + result.err;
        }
        EXPECT_EQ(clean, kRuns) << state.what << ": " << signalled << " killed by a signal, "
                                << hung << " hung, " << other << " failed; first: " << first;
    }
}
