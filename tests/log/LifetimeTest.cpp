// Lifetime of what the record path uses without locks: replaced outputs and registries, the
// exported message-logger slot, contexts destroyed while others look at them, process exit.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include <boost/format.hpp>
#include <boost/make_shared.hpp>
#include <boost/weak_ptr.hpp>

#include <qel/base/log/Context.h>
#include <qel/base/log/ContextImplementation.h>
#include <qel/base/log/GlobalContextLogging.h>
#include <qel/base/log/LogBag.h>
#include <qel/base/log/Logger.h>
#include <qel/base/log/ProcessState.h>

#include "log/ProcessStateInternal.h"
#include "support/ChildProcess.h"
#include "support/Eventually.h"
#include "support/CoreFixture.h"
#include "support/ScopedEnv.h"
#include "support/ScopedLoggingState.h"
#include "support/TempDir.h"

using namespace qel::base::log;
using qel::test::CoreFixture;
using qel::test::RecordingMessageLogger;
using qel::test::runInChild;

namespace {

class Lifetime : public CoreFixture {
protected:
    qel::test::ScopedLoggingState m_State;
};

// Also counts the entries "." and ".." and the descriptor that opendir itself holds, so a process
// with 3 open files gives 6: only the difference of two calls means anything. Returns 0 if the
// directory cannot be opened.
int openDescriptors() {
    int count = 0;
    if (DIR* dir = ::opendir("/proc/self/fd")) {
        while (::readdir(dir) != nullptr)
            ++count;
        ::closedir(dir);
    }
    return count;
}

// A message logger that holds a record until released, to keep a record in flight.
class BlockingLogger : public RecordingMessageLogger {
public:
    // The base class records the text first, so the test can see it while the record is held. The
    // wait gives the mutex up while it blocks, which lets waitUntilInside() and release() take it.
    // Both flags stay set once set: after release() later records pass without stopping.
    void LogMessage(boost::shared_ptr<Anchor> anchor, const std::string& text,
                    const std::string& note, EMessageLogInfo level, unsigned int timestamp,
                    const DltTender& tender) override {
        RecordingMessageLogger::LogMessage(anchor, text, note, level, timestamp, tender);
        std::unique_lock<std::mutex> lock(m_Mutex);
        m_Inside = true;
        m_Changed.notify_all();
        m_Changed.wait(lock, [this] { return m_Released; });
    }
    void waitUntilInside() {
        std::unique_lock<std::mutex> lock(m_Mutex);
        m_Changed.wait(lock, [this] { return m_Inside; });
    }
    void release() {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Released = true;
        m_Changed.notify_all();
    }

private:
    std::mutex m_Mutex;
    std::condition_variable m_Changed;
    bool m_Inside = false;
    bool m_Released = false;
};

// A registry of the application's own that counts calls made into it after its destructor ran.
std::atomic<int> s_CallsIntoDeadRegistries{0};

class CheckedRegistry : public GlobalContextLogging {
public:
    // The body of this destructor runs before the members and the base class are torn down, so the
    // flag is cleared before anything the registry uses goes away.
    ~CheckedRegistry() override { m_Alive.store(false); }
    // Counts a late call and then forwards to the base, so contexts resolved under this registry
    // log as usual. The qualified name calls the base version directly; an unqualified call would
    // come back here.
    void logFormatted(ContextImplementation* context, Limiter* limiter, int severity,
                      const char* format, va_list args) override {
        if (!m_Alive.load())
            ++s_CallsIntoDeadRegistries;
        GlobalContextLogging::logFormatted(context, limiter, severity, format, args);
    }

private:
    std::atomic<bool> m_Alive{true};
};

}  // namespace

TEST_F(Lifetime, ReplacedMessageLoggerIsReleasedOnceNoRecordUsesIt) {
    auto first = boost::make_shared<RecordingMessageLogger>();
    boost::weak_ptr<IMessageLogger> watched = first;
    LogBag::setIMessageLogger(first);
    first.reset();
    ContextStandard context(uniqueName("replaced").c_str(), 0xD0F & ~IContext::MASK_ECHO, nullptr);
    context.debug("into the first");
    LogBag::setIMessageLogger(recorder);
    // The context has already logged through the first logger, so a reference that it kept would
    // show up here.
    EXPECT_TRUE(watched.expired());
    context.debug("into the second");
    EXPECT_EQ(recorder->texts(), std::vector<std::string>{"into the second"});
}

TEST_F(Lifetime, ReplacedMessageLoggerOutlivesARecordStillInsideIt) {
    auto blocking = boost::make_shared<BlockingLogger>();
    boost::weak_ptr<IMessageLogger> watched = blocking;
    LogBag::setIMessageLogger(blocking);
    ContextStandard context(uniqueName("inflight").c_str(), 0xD0F & ~IContext::MASK_ECHO, nullptr);
    std::thread writer([&] { context.debug("held"); });
    blocking->waitUntilInside();

    LogBag::setIMessageLogger(recorder);  // gives up waiting and keeps the old logger
    // An EXPECT, not an ASSERT: returning here would destroy a joinable thread, which ends the
    // process. The writer also needs release() below before join() can return.
    EXPECT_FALSE(watched.expired());
    blocking->release();
    writer.join();
    blocking.reset();
    // The test's own reference went in the line before and the writer is finished, so only the
    // logging library can still hold the logger.
    EXPECT_FALSE(watched.expired());  // still kept: nobody retired anything since

    LogBag::setIMessageLogger(boost::make_shared<RecordingMessageLogger>());
    EXPECT_TRUE(watched.expired());  // the next replacement finds no record inside it
}

TEST_F(Lifetime, EmptiedAndReassignedSlotRedirectsTheVeryNextRecord) {
    ContextStandard context(uniqueName("slot").c_str(), 0xD0F & ~IContext::MASK_ECHO, nullptr);
    context.debug("first");
    auto replacement = boost::make_shared<RecordingMessageLogger>();
    {
        // The slot is written directly here, not through setIMessageLogger(), so the caller has to
        // hold the log mutex for the change.
        qel::base::os::ScopedLock lock(GetLogMutex());
        GetMessageLogger().reset();
    }
    context.debug("while empty");  // goes to the startup logger, crashes nothing
    {
        qel::base::os::ScopedLock lock(GetLogMutex());
        GetMessageLogger() = replacement;
    }
    context.debug("second");
    // The record logged in between is in neither list: it does not reach the old logger and is not
    // replayed into the replacement.
    EXPECT_EQ(recorder->texts(), std::vector<std::string>{"first"});
    EXPECT_EQ(replacement->texts(), std::vector<std::string>{"second"});
    // The context registered with the logger that now receives its records.
    EXPECT_FALSE(replacement->callsOf(RecordingMessageLogger::REGISTER).empty());
}

TEST_F(Lifetime, RegistryReplacedWhileThreadsLogIsNeverCalledAfterItsDestruction) {
    const boost::shared_ptr<IContextLogging> shared = Logger::getLoggingImplementation();
    auto quiet = boost::make_shared<RecordingMessageLogger>();
    LogBag::setIMessageLogger(quiet);
    std::atomic<bool> stop{false};
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t) {
        writers.emplace_back([&stop, t] {
            // A replaced built-in registry silences the contexts it resolved: each round logs
            // through a context of its own, resolved under whatever registry is installed.
            while (!stop.load()) {
                ContextStandard context(("lifetime::writer" + std::to_string(t)).c_str(), 0x40F,
                                        nullptr);
                context.get()->log(IContext::DEBUG, "tick %d", t);
            }
        });
    }
    while (quiet->texts().empty())
        std::this_thread::yield();
    s_CallsIntoDeadRegistries = 0;
    // The test keeps no reference to a registry it installs, so replacing one may destroy it. Of
    // the 200, 199 are replaced by the next round while the writers run, and the last by the
    // restore below, after they have stopped.
    for (int i = 0; i < 200; ++i)
        Logger::setLoggingImplementation(boost::make_shared<CheckedRegistry>());
    stop = true;
    for (auto& w : writers)
        w.join();
    Logger::setLoggingImplementation(shared);
    EXPECT_EQ(s_CallsIntoDeadRegistries.load(), 0);
    EXPECT_GT(quiet->texts().size(), 0U);
}

TEST_F(Lifetime, ReplacedRegistryHeldElsewhereForgetsContextsDestroyedMeanwhile) {
    const boost::shared_ptr<IContextLogging> shared = Logger::getLoggingImplementation();
    auto kept = boost::make_shared<GlobalContextLogging>();
    Logger::setLoggingImplementation(kept);
    auto context = boost::make_shared<ContextStandard>("lifetime::held", 0xD0F, nullptr);
    context->debug("resolves under the kept registry");
    // Kept as an address to look for and never dereferenced: the context is destroyed before the
    // comparison.
    const ContextImplementation* raw = static_cast<ContextImplementation*>(context->get().get());
    Logger::setLoggingImplementation(shared);
    // The order is the case under test: the context resolved under the kept registry, which is no
    // longer installed when the context goes, so its removal has to reach a registry other than
    // the current one.
    context.reset();

    std::vector<ContextImplementation*> instances;
    kept->getInstances(instances);
    EXPECT_EQ(std::count(instances.begin(), instances.end(), raw), 0);
    kept.reset();  // its destructor walks its instances: none of them may be gone
}

TEST_F(Lifetime, InstanceDumpWhileContextsComeAndGo) {
    std::atomic<bool> stop{false};
    std::vector<std::thread> churn;
    for (int t = 0; t < 4; ++t) {
        churn.emplace_back([&stop, t] {
            while (!stop.load()) {
                ContextStandard context(("lifetime::churn" + std::to_string(t)).c_str(), 0xD0F,
                                        nullptr);
                context.isDebug();
            }
        });
    }
    for (int i = 0; i < 200; ++i) {
        std::ostringstream dump;
        // A failed expectation does not leave the loop, so the joins below are still reached and
        // no running thread is destroyed.
        EXPECT_TRUE(Context::dumpInstances(dump));
    }
    stop = true;
    for (auto& t : churn)
        t.join();
}

TEST_F(Lifetime, FormatWithMissingArgumentsBecomesAnErrorRecord) {
    ContextStandard context(uniqueName("format").c_str(), 0xD0F & ~IContext::MASK_ECHO, nullptr);
    // Feeding one of two arguments is allowed; boost throws only when the text is built with one
    // missing. That happens inside the logging call, which has to turn the exception into a record
    // instead of letting it out.
    EXPECT_NO_THROW(context.debug(boost::format("%1% and %2%") % 1));
    ASSERT_EQ(recorder->callsOf(RecordingMessageLogger::TEXT).size(), 1U);
    const RecordingMessageLogger::Call call = recorder->callsOf(RecordingMessageLogger::TEXT)[0];
    EXPECT_EQ(call.level, static_cast<int>(EMessageLogInfo::ERROR));
    EXPECT_NE(call.text.find(context.getAnchor()->m_Name), std::string::npos) << call.text;
}

TEST_F(Lifetime, OverlongTextIsCutBeforeASplitCharacter) {
    ContextStandard context(uniqueName("utf8").c_str(), 0xD0F & ~IContext::MASK_ECHO, nullptr);
    // 1022 ASCII bytes, then a three-byte character across the cut at 1023.
    std::string text(1022, 'a');
    // The character takes the bytes 1022 to 1024, so a cut at 1023 would leave its first byte
    // alone. The cut moves back to 1022, and the suffix gives the full length: 1022 + 3 + 50 =
    // 1075, so the record ends in "...size error:1075".
    text += "\xE2\x82\xAC";
    text += std::string(50, 'b');
    context.debug("%s", text.c_str());
    ASSERT_EQ(recorder->texts().size(), 1U);
    const std::string logged = recorder->texts()[0];
    EXPECT_EQ(logged.substr(0, 1022), std::string(1022, 'a'));
    EXPECT_EQ(logged.substr(1022), "...size error:" + std::to_string(text.size()));
}

// Start operations in a process limited to 64 descriptors: nothing a replaced output held may
// stay open, or the application's own files fail.
TEST(LifetimeInOwnProcess, RepeatedStartOperationsKeepNoDescriptors) {
    qel::test::TempDir dir("qel-lifetime");
    const std::string fifo = dir.file("dlt");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // The descriptor limit and the environment change stay in the child. Its return value becomes
    // the status checked at the end, where 10 to 14 tell which kind of step failed.
    const auto result = runInChild([&] {
        // A FIFO opened for writing needs a reader: without one a blocking open waits and a
        // non-blocking one fails. O_NONBLOCK lets this end open at once although no writer exists
        // yet.
        const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
        struct rlimit limit = {64, 64};
        if (reader < 0 || ::setrlimit(RLIMIT_NOFILE, &limit) != 0)
            return 10;
        qel::test::ScopedEnv pipeDir("DLT_PIPE_DIR", dir.path());
        if (!Logger::create("LIFE", "lifetime", "ECU9", nullptr, 0x400, 1024, 100, true, false))
            return 11;
        const int before = openDescriptors();
        // Each round starts an output twice, 400 starts in all, so even one descriptor kept per
        // round would run into the limit of 64.
        for (int i = 0; i < 200; ++i) {
            if (!Logger::startDaemon(""))
                return 12;
            if (!Logger::startFile(dir.file("out.dlt"), true))
                return 13;
        }
        if (!Logger::startDaemon(""))
            return 12;
        const int after = openDescriptors();
        FILE* own = ::fopen(dir.file("own").c_str(), "w");
        if (own == nullptr)
            return 14;
        ::fclose(own);
        Logger::reset(false);
        ::close(reader);
        // One descriptor more than before is allowed for the output that is still running when the
        // second count is taken. Beyond that the status carries the growth: 3 more descriptors
        // give 23.
        return after - before <= 1 ? 0 : 20 + (after - before);
    });
    EXPECT_EQ(result.status, 0) << result.err;
}

// Threads that keep logging while main returns: the exit must neither crash nor hang.
TEST(LifetimeInOwnProcess, ThreadsLoggingDuringExitAreHarmless) {
    for (int run = 0; run < 3; ++run) {
        // A child, because exit() ends the whole process. It runs exit handlers and static
        // destructors while the detached threads keep logging, which is the situation under test.
        const auto result = runInChild([] {
            Logger::create("EXIT", "exit", "ECU9", nullptr, 0x400, 1024, 100, true, false);
            Logger::startCallback([](const char*, size_t) {});
            static std::atomic<int> logging{0};
            for (int t = 0; t < 4; ++t) {
                std::thread([t] {
                    ContextStandard context(("exit::writer" + std::to_string(t)).c_str(), 0x40F,
                                            nullptr);
                    context.debug("tick %d", t);
                    // Counted after the thread's first record, so a total of 4 means that each
                    // thread has built its context and logged through it.
                    logging.fetch_add(1);
                    for (;;)
                        context.debug("tick %d", t);
                }).detach();
            }
            // Every thread is inside its loop when the process exits.
            if (!qel::test::eventually([] { return logging.load() == 4; }))
                return 2;
            ::exit(0);
            return 0;
        });
        EXPECT_EQ(result.status, 0) << "signal " << result.signal << ": " << result.err;
        EXPECT_FALSE(result.timedOut);
    }
}

// The identity is replaced while other threads encode and echo records that read it.
TEST(LifetimeInOwnProcess, CreateAndResetWhileThreadsLog) {
    const auto result = runInChild([] {
        std::atomic<bool> stop{false};
        std::vector<std::thread> writers;
        for (int t = 0; t < 4; ++t) {
            writers.emplace_back([&stop, t] {
                // Made once per thread, outside the loop, so the same context lives through the
                // changes of identity and output.
                ContextStandard context(("create::writer" + std::to_string(t)).c_str(), 0x50F,
                                        nullptr);
                while (!stop.load())
                    context.debug("tick %d", t);
            });
        }
        for (int i = 0; i < 50; ++i) {
            // The identity differs from one round to the next and cycles through ten values: round
            // 13 uses E3 and APP3.
            const std::string id = "E" + std::to_string(i % 10);
            Logger::create("APP" + std::to_string(i % 10), "d", id, nullptr, 0x500, 1024, 10, true,
                           false);
            Logger::startCallback([](const char*, size_t) {});
            Logger::reset(false);
        }
        stop = true;
        for (auto& w : writers)
            w.join();
        return 0;
    });
    EXPECT_EQ(result.status, 0) << "signal " << result.signal << ": " << result.err;
}
