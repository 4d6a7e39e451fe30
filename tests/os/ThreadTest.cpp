// Worker threads and the thread-name table, observed through the records they log.
#include <gtest/gtest.h>

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include <qel/base/log/Context.h>
#include <qel/base/log/LogBag.h>
#include <qel/base/log/Logger.h>
#include <qel/base/os/ThreadName.pb.h>

#include "os/IThread.h"
#include "support/ChildProcess.h"
#include "support/CoreFixture.h"
#include "support/StderrMessageLogger.h"

using qel::base::os::IThread;
using qel::test::CoreFixture;
using qel::test::RecordingMessageLogger;

namespace {

// Runs real IThread workers and the static table of thread names, and judges them mainly by the
// calls a recording logger kept. The fixture turns the table's announcements on and sets the
// output mask before a test creates its thread. A test then synchronises with its worker through
// join(), stop() or an atomic and only afterwards picks that worker's records out by name. Two
// tests stand outside the fixture because they end a process: one exits while threads still use
// the table, the other expects a failed check to kill its child.
class Threads : public CoreFixture {
protected:
    void SetUp() override {
        CoreFixture::SetUp();
        // The table announces names only while DEBUG is on for its context.
        qel::base::log::ContextStandard table(typeid(IThread), nullptr);
        // The context object is gone when SetUp returns, so the tests count on the mask being kept
        // for the context's name and not for this object.
        table.setMask(0x40F);
        // Echo off for the threads' own contexts, which are made per test.
        qel::base::log::state::setOutputMask(0x400);
    }

    // Texts of the records of one thread's context, in order.
    std::vector<std::string> textsOf(const std::string& threadName) const {
        std::vector<std::string> out;
        // The match is by substring, so a thread name that is part of another one would collect
        // foreign records too; the tests pass names from uniqueName().
        for (const auto& call : recorder->callsOf(RecordingMessageLogger::TEXT))
            if (call.name.find(threadName) != std::string::npos)
                out.push_back(call.text);
        return out;
    }

    std::vector<NThreadName::ThreadName> announcements() const {
        std::vector<NThreadName::ThreadName> out;
        for (const auto& call : recorder->callsOf(RecordingMessageLogger::PROTOBUF)) {
            NThreadName::ThreadName name;
            // The type name is compared before parsing because protobuf bytes do not say which
            // message they hold, and another message could parse as a ThreadName by accident.
            if (call.note == "NThreadName.ThreadName" && name.ParseFromString(call.text))
                out.push_back(name);
        }
        return out;
    }
};

}  // namespace

TEST_F(Threads, FunctionThatReturnsFalseEndsTheWorkerAndStopStillCleansUp) {
    const std::string name = uniqueName("once");
    auto thread = IThread::create(name);
    std::atomic<int> calls{0};
    std::atomic<bool> stopped{false};
    // The comma expression counts the call and yields false, so the worker leaves its loop after
    // one pass and join() returns without a stop().
    thread->start([&] { return ++calls, false; }, [&] { stopped = true; });
    EXPECT_TRUE(thread->isRunning());
    thread->join();
    EXPECT_EQ(calls.load(), 1);

    ASSERT_EQ(announcements().size(), 1U);
    // Taken as a copy, since the vector returned by announcements() is destroyed at the end of
    // this statement.
    const NThreadName::ThreadName entry = announcements()[0];
    EXPECT_EQ(entry.name(), name);
    EXPECT_EQ(entry.pid(), static_cast<uint32_t>(::getpid()));

    thread->stop();  // joined already: stop does nothing more
    std::vector<std::string> texts = textsOf(name);
    // join() is logged by this thread, the others by the worker, in whatever interleaving.
    auto join = std::find(texts.begin(), texts.end(), "join()");
    ASSERT_NE(join, texts.end());
    // The position of "join()" depends on timing, so it is taken out and the remaining three texts
    // can be compared as an exact sequence.
    texts.erase(join);
    EXPECT_EQ(texts, (std::vector<std::string>{"start()", "worker()", "worker() ends"}));
    EXPECT_TRUE(thread->isRunning());  // the thread object stays until it is released
}

TEST_F(Threads, StopSetsTheFlagCallsTheStopFunctionJoinsAndForgetsTheName) {
    const std::string name = uniqueName("loop");
    auto thread = IThread::create(name);
    std::atomic<bool> stopped{false};
    std::atomic<unsigned long> self{0};
    // This function keeps returning true, so only stop() can end the worker. It stores its own id
    // on each pass, which serves both as the key for the lookup and as the sign that the worker is
    // running.
    thread->start(
        [&] {
            self = static_cast<unsigned long>(pthread_self());
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            return true;
        },
        [&] { stopped = true; });
    // Without this wait the lookup could run with id 0, before the worker has entered its name.
    while (self.load() == 0)
        std::this_thread::yield();
    std::string found;
    EXPECT_TRUE(IThread::getThreadName(self.load(), found));
    EXPECT_EQ(found, name);

    thread->stop();
    EXPECT_TRUE(stopped.load());
    EXPECT_TRUE(thread->isStopRequested());
    // The string still holds the name from the first lookup, so the next check shows that a failed
    // lookup clears it.
    EXPECT_FALSE(IThread::getThreadName(self.load(), found));
    EXPECT_EQ(found, "");
    const auto texts = textsOf(name);
    // The four are "start()", "worker()", "stop()" and "worker() ends". The check also keeps
    // back() from being called on an empty vector.
    ASSERT_GE(texts.size(), 4U);
    EXPECT_EQ(texts.back(), "worker() ends");
    EXPECT_NE(std::find(texts.begin(), texts.end(), "stop()"), texts.end());

    // Joined by stop, so it may start again.
    std::atomic<int> calls{0};
    // An empty stop function is accepted here, while an empty thread function is fatal, as the
    // death test below shows.
    thread->start([&] { return ++calls, false; }, IThread::StopFunction());
    thread->join();
    EXPECT_EQ(calls.load(), 1);
}

TEST_F(Threads, ThrowingFunctionIsLoggedAndRetriedAfterAPause) {
    const std::string name = uniqueName("throws");
    auto thread = IThread::create(name);
    std::atomic<int> calls{0};
    const auto started = std::chrono::steady_clock::now();
    // Call 1 throws a std::exception, call 2 throws an int that has no what(), and call 3 returns
    // false to end the worker. Both kinds of failure must be survived for the count to reach 3.
    thread->start(
        [&]() -> bool {
            if (++calls == 1)
                throw std::runtime_error("first call fails");
            if (calls == 2)
                throw 42;
            return false;
        },
        IThread::StopFunction());
    thread->join();
    const auto elapsed = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(calls.load(), 3);
    // Two pauses make about 2000 ms, and 100 ms are allowed for timer inaccuracy. There is no
    // upper bound, so a slow machine does not fail the test.
    EXPECT_GE(elapsed, std::chrono::milliseconds(1900));  // one second after each failure
    std::vector<std::string> errors;
    for (const auto& call : recorder->callsOf(RecordingMessageLogger::TEXT))
        if (call.name.find(name) != std::string::npos && call.level == 2)
            errors.push_back(call.text);
    EXPECT_EQ(errors, (std::vector<std::string>{"m_ThreadFunction(): first call fails",
                                                "m_ThreadFunction(): unknown exception"}));
    thread->stop();
}

TEST_F(Threads, NeverStartedThreadStopsSilentlyAndUnknownIdsHaveNoName) {
    const std::string name = uniqueName("idle");
    {
        auto thread = IThread::create(name);
        thread->stop();
        EXPECT_FALSE(thread->isRunning());
        EXPECT_EQ(thread->getName(), name);
    }
    // Checked after the block so that records written while the thread object is released would be
    // found as well.
    EXPECT_TRUE(textsOf(name).empty());
    // Filled beforehand, so that an untouched string cannot pass for a cleared one.
    std::string found = "stale";
    EXPECT_FALSE(IThread::getThreadName(0xDEADBEEFUL, found));
    EXPECT_EQ(found, "");
}

TEST_F(Threads, NamingAnIdTwiceKeepsTheSecondNameAndAnnouncesBoth) {
    // The table takes any number as an id; no thread with id 4242 has to exist.
    IThread::setThreadName(4242, "first");
    IThread::setThreadName(4242, "second");
    std::string found;
    EXPECT_TRUE(IThread::getThreadName(4242, found));
    EXPECT_EQ(found, "second");
    const auto names = announcements();
    ASSERT_EQ(names.size(), 2U);
    EXPECT_EQ(names[0].name(), "first");
    EXPECT_EQ(names[1].name(), "second");
    EXPECT_EQ(names[1].tid(), 4242U);
    // The table is static and outlives this test, so the entry is removed again.
    IThread::removeThreadName(4242);
    EXPECT_FALSE(IThread::getThreadName(4242, found));
}

// Threads that name themselves, look their names up and remove them while the process exits:
// the table must outlive every static object (announcements included) or be switched off
// before they go, so the exit neither crashes nor hangs.
TEST(ThreadNamesInOwnProcess, NamingWhileTheProcessExitsIsHarmless) {
    // Whether a worker touches the table at a critical moment of the exit is a matter of timing,
    // so the exit is tried three times.
    for (int run = 0; run < 3; ++run) {
        const auto result = qel::test::runInChild([] {
            qel::base::log::Logger::create("TNAM", "names", "ECU9", nullptr, 0x400, 1024, 100, true,
                                           false);
            qel::base::log::Logger::startCallback([](const char*, size_t) {});
            qel::base::log::ContextStandard table(typeid(IThread), nullptr);
            table.setMask(0x40F);
            // Being static, the counter needs no capture, and the detached workers may still use
            // it while the process exits.
            static std::atomic<int> named{0};
            for (unsigned long t = 0; t < 4; ++t) {
                std::thread([t] {
                    std::string name;
                    for (bool first = true;; first = false) {
                        IThread::setThreadName(9000 + t, "exit::worker");
                        IThread::getThreadName(9000 + t, name);
                        IThread::removeThreadName(9000 + t);
                        // Counted on the first pass only, so a value of 4 means that each of the
                        // four workers has set, read and removed its name at least once. Counting
                        // every pass would let one fast worker reach 4 alone.
                        if (first)
                            named.fetch_add(1);
                    }
                }).detach();
            }
            while (named.load() < 4)
                std::this_thread::yield();
            ::exit(0);
            // Not reached, but it gives the lambda its int return type.
            return 0;
        });
        EXPECT_EQ(result.status, 0) << "signal " << result.signal << ": " << result.err;
        EXPECT_FALSE(result.timedOut);
    }
}

TEST(ThreadDeathTest, StartingAThreadThatWasNotJoinedIsFatal) {
    // This style runs the test program anew for the child instead of only forking, which matters
    // because the statements start threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The logger writing to stderr is installed inside the child because EXPECT_DEATH matches its
    // pattern against the child's stderr. The flag release stays false, so the first worker is
    // still running and joinable when the second start() checks it.
    EXPECT_DEATH(
        {
            qel::base::log::LogBag::setIMessageLogger(
                boost::make_shared<qel::test::StderrMessageLogger>());
            auto thread = IThread::create("death::twice");
            std::atomic<bool> release{false};
            thread->start([&] { return !release.load(); }, IThread::StopFunction());
            thread->start([] { return false; }, IThread::StopFunction());
        },
        "expression: m_NativeThread == 0 \\|\\| m_NativeThread->joinable\\(\\) == false");
    EXPECT_DEATH(
        {
            qel::base::log::LogBag::setIMessageLogger(
                boost::make_shared<qel::test::StderrMessageLogger>());
            auto thread = IThread::create("death::empty");
            thread->start(IThread::ThreadFunction(), IThread::StopFunction());
        },
        "expression: func");
}
