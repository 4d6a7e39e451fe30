// A client output whose collector stops reading: once its bound of pending writes is reached,
// "drop" (the default) loses and counts what does not fit, "wait" holds the logging thread until
// there is room, for at most socket_client_full_wait_ms a record. A collector that goes away
// during a wait, a fork and an exit during a wait release the writer; nothing hangs, and every
// record arrives or is counted as lost.
#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <qel/base/log/Context.h>
#include <qel/base/log/LogHelper.h>
#include <qel/base/log/Logger.h>

#include "NetworkPeers.h"
#include "support/LoopbackPeer.h"

namespace {

using namespace qel::test::net;
using qel::base::log::ContextStandard;
using qel::base::log::Logger;
using qel::test::ChildResult;
using qel::test::LoopbackPeer;
using qel::test::runInChild;
using Clock = std::chrono::steady_clock;
namespace dlt = qel::test::dlt;

// The library's own records stay out of these streams.
const std::vector<std::string> kQuietLibrary = {"qel::.* 0"};

// Far more than the kernel's buffers of a stalled connection and the adapter's 5000 pending
// writes hold together: a writer of this many meets the bound.
constexpr unsigned int kRecords = 200000;

enum class Output { Client, IpcClient };

const char* nameOf(Output output) {
    return output == Output::Client ? "Client" : "IpcClient";
}

std::vector<dlt::Message> split(Output output, const std::string& bytes, bool* complete) {
    return output == Output::IpcClient ? splitIpcStream(bytes, complete)
                                       : splitStream(bytes, complete);
}

bool startClientOutput(Output output, unsigned short port) {
    return output == Output::Client ? Logger::startClient("127.0.0.1", port, false)
                                    : Logger::startIPCClient("127.0.0.1", port);
}

bool delivered() {
    return Logger::isConnected() && Logger::getLogQueueSize() == 0 &&
           Logger::getPendingMessages() == 0;
}

// The records "seq N" of the streams, in order; counts those that came twice or out of order.
unsigned long countInOrder(const std::vector<std::vector<dlt::Message>>& streams,
                           unsigned long& disorder) {
    long previous = -1;
    unsigned long arrived = 0;
    for (const auto& stream : streams) {
        for (const auto& m : stream) {
            const std::string text = m.text();
            if (text.compare(0, 4, "seq ") != 0)
                continue;
            const long seq = std::stol(text.substr(4));
            if (seq <= previous)
                ++disorder;
            previous = seq;
            ++arrived;
        }
    }
    return arrived;
}

// Whether the thread `tid` of this process sleeps in the kernel. A writer into a client output
// sleeps only when it waits for room: the output's own locks are never slept on.
bool sleeping(pid_t tid) {
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const size_t end = text.rfind(')');
    return end != std::string::npos && end + 2 < text.size() && text[end + 2] == 'S';
}

pid_t currentThread() {
    return static_cast<pid_t>(::syscall(SYS_gettid));
}

// One thread that logs kRecords records "seq N" and notes the longest call and the calls that
// took at least `slow`.
class Writer {
public:
    Writer(ContextStandard& context, std::chrono::milliseconds slow) {
        m_Thread = std::thread([this, &context, slow] {
            m_Tid.store(currentThread());
            for (unsigned int i = 0; i < kRecords; ++i) {
                const auto start = Clock::now();
                context.warn("seq %u", i);
                const auto took = Clock::now() - start;
                if (took > m_Longest)
                    m_Longest = took;
                if (took >= slow)
                    ++m_SlowCalls;
            }
            m_Done.store(true);
        });
    }
    ~Writer() { m_Thread.join(); }
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    bool done() const { return m_Done.load(); }
    // Inside a record, waiting for room.
    bool waiting() const { return m_Tid.load() != 0 && !done() && sleeping(m_Tid.load()); }
    // After done().
    Clock::duration longest() const { return m_Longest; }
    unsigned int slowCalls() const { return m_SlowCalls; }

private:
    std::atomic<bool> m_Done{false};
    std::atomic<pid_t> m_Tid{0};
    Clock::duration m_Longest{0};
    unsigned int m_SlowCalls = 0;
    std::thread m_Thread;
};

class ClientFullPolicy : public ::testing::Test {
protected:
    void TearDown() override {
        Logger::reset(false);
        m_Main.reset();
    }

    // The logger with a client output to a collector that reads nothing (its socket takes
    // little), connected; false when that could not be had.
    bool start(Output output, const std::map<std::string, std::string>& keys,
               const std::vector<std::string>& contexts = kQuietLibrary) {
        m_Main = std::make_unique<MainSection>(keys);
        if (!Logger::create("FULL", "full client", "NCE1", &contexts, 0xC00, 1024, 1000, true,
                            false))
            return false;
        LoopbackPeer::Options options;
        options.receiveBuffer = 4096;
        options.stalled = true;
        m_Collector = std::make_unique<LoopbackPeer>(options);
        if (!m_Collector->listen() || !startClientOutput(output, m_Collector->port()) ||
            !Logger::finishInit())
            return false;
        return m_Collector->waitFor([](const LoopbackPeer& p) { return p.connections() == 1; }) &&
               eventually([] { return Logger::isConnected(); });
    }

    std::unique_ptr<MainSection> m_Main;
    std::unique_ptr<LoopbackPeer> m_Collector;
};

struct Stall {
    Output output;
    const char* policy;
};

void PrintTo(const Stall& s, std::ostream* out) {
    *out << nameOf(s.output) << ", " << s.policy;
}

class StalledFullClient : public ClientFullPolicy, public ::testing::WithParamInterface<Stall> {};

// The collector stalls for less than the bound of a wait and then reads again: with "wait" the
// writer is held while nothing moves and nothing is lost; with "drop" what found the bound
// reached is lost, and exactly that is counted. Either way what was taken arrives in order.
TEST_P(StalledFullClient, LosesWhatThePolicySaysAndCountsIt) {
    const Stall s = GetParam();
    ASSERT_TRUE(start(s.output,
                      {{"socket_client_full", s.policy}, {"socket_client_full_wait_ms", "60000"}}));
    ContextStandard context("net::Full", 0xC1F, nullptr);
    const bool wait = std::string(s.policy) == "wait";
    {
        Writer writer(context, std::chrono::milliseconds(60000));
        // With "drop" the writer never waits: it ends, having lost what did not fit. With
        // "wait" it waits for room while nothing moves.
        if (wait)
            ASSERT_TRUE(eventually([&] { return writer.waiting() || writer.done(); }));
        else
            ASSERT_TRUE(eventually([&] { return writer.done(); }));
        ASSERT_TRUE(m_Collector->waitFor([](const LoopbackPeer& p) { return p.stallsSender(0); }));
        if (wait) {
            EXPECT_FALSE(writer.done()) << "the writer did not wait for room";
        }
        m_Collector->setReading(0, true);
        ASSERT_TRUE(eventually([&] { return writer.done(); }, std::chrono::seconds(50)));
    }
    ASSERT_TRUE(eventually(delivered));
    const unsigned int lost = Logger::getLostMessages();
    bool complete = false;
    unsigned long disorder = 0;
    const unsigned long arrived =
        countInOrder({split(s.output, m_Collector->bytes(0), &complete)}, disorder);
    EXPECT_TRUE(complete);
    EXPECT_EQ(disorder, 0U);
    EXPECT_EQ(arrived + lost, kRecords);
    if (wait) {
        EXPECT_EQ(lost, 0U);
    } else {
        EXPECT_GT(lost, 0U);
    }
    RecordProperty("lost", static_cast<int>(lost));
}

INSTANTIATE_TEST_SUITE_P(
    Outputs, StalledFullClient,
    ::testing::Values(Stall{Output::Client, "drop"}, Stall{Output::Client, "wait"},
                      Stall{Output::IpcClient, "drop"}, Stall{Output::IpcClient, "wait"}),
    [](const auto& info) {
        return std::string(nameOf(info.param.output)) + "_" + info.param.policy;
    });

class FullClient : public ClientFullPolicy, public ::testing::WithParamInterface<Output> {};

// A collector that stays stalled: one record waits the bound and is lost, the records after it
// are refused at once while there is no room (a stall costs the application one bound, not one
// a record), and once the collector reads again everything taken arrives.
TEST_P(FullClient, WaitsTheBoundOnceAndThenRefusesUntilThereIsRoom) {
    const Output output = GetParam();
    constexpr std::chrono::milliseconds kBound(2000);
    ASSERT_TRUE(start(output, {{"socket_client_full", "wait"},
                               {"socket_client_full_wait_ms", std::to_string(kBound.count())}}));
    ContextStandard context("net::Full", 0xC1F, nullptr);
    auto writer = std::make_unique<Writer>(context, kBound);
    ASSERT_TRUE(eventually([&] { return writer->done(); }, std::chrono::seconds(60)));
    EXPECT_GE(writer->longest(), kBound);
    // An upper bound for a wait that ends by its deadline; only far beyond it is it a fault.
    EXPECT_LT(writer->longest(), kBound + std::chrono::seconds(20));
    EXPECT_EQ(writer->slowCalls(), 1U);
    writer.reset();
    const unsigned int lostWhileStalled = Logger::getLostMessages();
    EXPECT_GT(lostWhileStalled, 0U);

    m_Collector->setReading(0, true);
    ASSERT_TRUE(eventually(delivered));
    bool complete = false;
    unsigned long disorder = 0;
    const unsigned long arrived =
        countInOrder({split(output, m_Collector->bytes(0), &complete)}, disorder);
    EXPECT_TRUE(complete);
    EXPECT_EQ(disorder, 0U);
    EXPECT_EQ(arrived + Logger::getLostMessages(), kRecords);
    EXPECT_EQ(Logger::getLostMessages(), lostWhileStalled);
}

// The collector resets its connection while the writer waits for room: the writer goes on at
// once (long before its bound), the output reconnects, and every record arrived or is counted.
TEST_P(FullClient, CollectorThatVanishesDuringAWaitReleasesTheWriter) {
    const Output output = GetParam();
    ASSERT_TRUE(
        start(output, {{"socket_client_full", "wait"}, {"socket_client_full_wait_ms", "60000"}}));
    ContextStandard context("net::Full", 0xC1F, nullptr);
    {
        Writer writer(context, std::chrono::milliseconds(60000));
        ASSERT_TRUE(eventually([&] { return writer.waiting() || writer.done(); }));
        ASSERT_FALSE(writer.done()) << "the writer did not wait for room";
        // Everything the collector received it has acknowledged: what the output counts as lost
        // is final.
        ASSERT_TRUE(m_Collector->waitFor([](const LoopbackPeer& p) { return p.stallsSender(0); }));
        m_Collector->close(0, true);
        // The output reconnects a second later; that connection is read, so that the rest of
        // the records (however many are still to come on a slow machine) find room.
        ASSERT_TRUE(
            m_Collector->waitFor([](const LoopbackPeer& p) { return p.connections() == 2; }));
        m_Collector->setReading(1, true);
        // Well within the bound of the wait (60 s), which a writer the reset did not release
        // would sit out.
        ASSERT_TRUE(eventually([&] { return writer.done(); }, std::chrono::seconds(30)));
    }
    ASSERT_TRUE(eventually(delivered));
    const unsigned int lost = Logger::getLostMessages();
    EXPECT_GT(lost, 0U);
    bool complete = false;
    unsigned long disorder = 0;
    const auto first = split(output, m_Collector->bytes(0) + m_Collector->heldAtReset(0), nullptr);
    const auto second = split(output, m_Collector->bytes(1), &complete);
    const unsigned long arrived = countInOrder({first, second}, disorder);
    EXPECT_TRUE(complete);
    EXPECT_EQ(disorder, 0U);
    EXPECT_EQ(arrived + lost, kRecords);
}

// The process forks while a thread waits for room: the child logs and exits at once, and the
// parent's writer goes on without loss once the collector reads again.
TEST_P(FullClient, ForkDuringAWaitDoesNotHangTheChild) {
    const Output output = GetParam();
    ASSERT_TRUE(
        start(output, {{"socket_client_full", "wait"}, {"socket_client_full_wait_ms", "60000"}}));
    ContextStandard context("net::Full", 0xC1F, nullptr);
    {
        Writer writer(context, std::chrono::milliseconds(60000));
        ASSERT_TRUE(eventually([&] { return writer.waiting() || writer.done(); }));
        ASSERT_FALSE(writer.done()) << "the writer did not wait for room";
        for (const bool quickExit : {false, true}) {
            const ChildResult child = runInChild(
                [&context, quickExit]() -> int {
                    qel::test::skipLeakCheckAtExit();
                    context.warn("child");
                    if (quickExit)
                        _exit(7);
                    exit(7);
                    return 0;
                },
                std::chrono::seconds(30));
            EXPECT_FALSE(child.timedOut) << (quickExit ? "_exit" : "exit");
            EXPECT_EQ(child.status, 7) << (quickExit ? "_exit" : "exit");
        }
        EXPECT_FALSE(writer.done());
        m_Collector->setReading(0, true);
        ASSERT_TRUE(eventually([&] { return writer.done(); }, std::chrono::seconds(50)));
    }
    ASSERT_TRUE(eventually(delivered));
    EXPECT_EQ(Logger::getLostMessages(), 0U);
    bool complete = false;
    unsigned long disorder = 0;
    const auto all = split(output, m_Collector->bytes(0), &complete);
    EXPECT_EQ(countInOrder({all}, disorder), kRecords);
    EXPECT_EQ(disorder, 0U);
    EXPECT_FALSE(hasText(all, "child"));
}

// A process ends while one of its threads waits for room (the bound is a minute): through the
// exit handler of the configuration entry point, which drops the logger, or after
// Logger::reset. Either ends the wait and the process ends.
TEST_P(FullClient, ExitDuringAWaitDoesNotHang) {
#if defined(__SANITIZE_THREAD__)
    // The child starts the output's threads after a fork from this threaded process, which the
    // race detector does not support (it ends such a child).
    GTEST_SKIP() << "threads started after a fork of a threaded process";
#endif
    const Output output = GetParam();
    LoopbackPeer::Options options;
    options.receiveBuffer = 4096;
    options.stalled = true;
    LoopbackPeer collector(options);
    ASSERT_TRUE(collector.listen());
    const std::string config =
        "[main]\nsocket_bind_address=127.0.0.1\nsocket_client_full=wait\n"
        "socket_client_full_wait_ms=60000\n[DLT]\nECU=NCE1\nApplication=FULL\nOutput=c00\n"
        "Buffer=1000\nContext=qel::.* 0\nLogger=" +
        std::string(output == Output::Client ? "client" : "ipc-client") +
        " 127.0.0.1:" + std::to_string(collector.port()) + "\n";
    for (const bool reset : {false, true}) {
        SCOPED_TRACE(reset ? "Logger::reset, then exit" : "exit");
        const size_t connection = reset ? 1 : 0;
        int go[2];
        ASSERT_EQ(::pipe(go), 0);
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            qel::test::skipLeakCheckAtExit();
            ::close(go[1]);
            qel::base::log::LogHelper::initializeLoggingFromString(config, "full");
            // Never destroyed: the thread still logs through it while the process ends.
            auto* context = new ContextStandard("net::Full", 0xC1F, nullptr);
            std::atomic<pid_t> tid{0};
            // It logs until the process ends: however much the kernel's buffers take before
            // the collector's window closes, it comes to wait for room.
            std::thread([context, &tid] {
                tid.store(currentThread());
                for (unsigned int i = 0;; ++i)
                    context->warn("seq %u", i);
            }).detach();
            char byte = 0;
            if (::read(go[0], &byte, 1) != 1)
                _exit(3);
            if (!eventually([&] { return tid.load() != 0 && sleeping(tid.load()); }))
                _exit(4);
            if (reset)
                Logger::reset(false);
            exit(0);
        }
        ::close(go[0]);
        ASSERT_TRUE(collector.waitFor(
            [&](const LoopbackPeer& p) { return p.connections() == connection + 1; }));
        ASSERT_TRUE(
            collector.waitFor([&](const LoopbackPeer& p) { return p.stallsSender(connection); }));
        ASSERT_EQ(::write(go[1], "x", 1), 1);
        ::close(go[1]);
        int status = -1;
        const bool ended = eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; },
                                      std::chrono::seconds(30));
        if (!ended) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
        }
        ASSERT_TRUE(ended) << "the process did not end";
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
}

INSTANTIATE_TEST_SUITE_P(Outputs, FullClient, ::testing::Values(Output::Client, Output::IpcClient),
                         [](const auto& info) { return nameOf(info.param); });

struct Unusable {
    const char* key;
    const char* value;
    const char* warning;
};

void PrintTo(const Unusable& u, std::ostream* out) {
    *out << u.key << "=" << u.value;
}

class UnusableSetting : public ClientFullPolicy, public ::testing::WithParamInterface<Unusable> {};

// A value the output cannot use keeps the default, with a WARN naming the key and what it
// takes; the records it carries still arrive.
TEST_P(UnusableSetting, IsNamedInAWarningAndTheDefaultKept) {
    const Unusable u = GetParam();
    ASSERT_TRUE(start(Output::IpcClient, {{u.key, u.value}}, {}));
    ContextStandard context("net::Full", 0xC1F, nullptr);
    context.warn("after");
    m_Collector->setReading(0, true);
    ASSERT_TRUE(m_Collector->waitFor([](const LoopbackPeer& p) {
        return hasText(splitIpcStream(p.bytes(0), nullptr), "after");
    }));
    const auto all = splitIpcStream(m_Collector->bytes(0), nullptr);
    EXPECT_TRUE(hasText(all, u.warning));
}

INSTANTIATE_TEST_SUITE_P(
    Values, UnusableSetting,
    ::testing::Values(
        Unusable{"socket_client_full", "block",
                 "Unusable value for socket_client_full: block (use drop or wait), using drop"},
        Unusable{"socket_client_full_wait_ms", "0",
                 "Unusable value for socket_client_full_wait_ms: 0 (use 1 to 60000), using 100"},
        Unusable{"socket_client_full_wait_ms", "60001",
                 "Unusable value for socket_client_full_wait_ms: 60001 (use 1 to 60000), using "
                 "100"},
        Unusable{"socket_client_full_wait_ms", "5s",
                 "Unusable value for socket_client_full_wait_ms: 5s (use 1 to 60000), using "
                 "100"}),
    [](const auto& info) { return std::string(info.param.key) + "_" + info.param.value; });

}  // namespace
