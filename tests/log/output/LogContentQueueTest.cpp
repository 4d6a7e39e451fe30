// The content queue: straight through while connected, the newest pieces kept while not, and
// the report and drain on connection.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <qel/base/log/DltStreamLogger.h>
#include <qel/base/log/LogBag.h>
#include "log/output/LogCallbackStream.h"
#include "log/output/LogContentQueue.h"

#include "support/ChildProcess.h"

#include "support/CoreFixture.h"
#include "support/NullMessageLogger.h"

namespace {

using namespace qel::base::log;

// A stream whose connection the test switches; records what it is given.
class SwitchedStream : public ILogStream {
public:
    explicit SwitchedStream(boost::shared_ptr<LogContentQueue> queue) : m_Queue(std::move(queue)) {
        m_Queue->setLogStream(this);
    }
    ~SwitchedStream() override { m_Queue->detachLogStream(this); }
    bool isConnected() override { return connected; }
    void write(const char* data, size_t length) override { pieces.emplace_back(data, length); }
    unsigned int queueSize() override { return m_Queue->queueSize(); }
    void onConnected() override { m_Queue->onConnected(); }

    bool connected = false;
    std::vector<std::string> pieces;

private:
    boost::shared_ptr<LogContentQueue> m_Queue;
};

// The text argument of a text piece (after ECU, TMSP, extended header and the string header).
std::string textOf(const std::string& piece) {
    const size_t length =
        static_cast<unsigned char>(piece[22]) | static_cast<unsigned char>(piece[23]) << 8;
    return piece.substr(24, length);
}

class LogContentQueueTest : public qel::test::CoreFixture {};

TEST_F(LogContentQueueTest, ConnectedStreamGetsEveryPieceAtOnce) {
    auto queue = LogContentQueue::create(3);
    SwitchedStream stream(queue);
    stream.connected = true;
    for (int i = 0; i < 5; ++i)
        queue->write("abc", 3);
    EXPECT_EQ(0u, queue->queueSize());
    EXPECT_EQ(5u, stream.pieces.size());
}

TEST_F(LogContentQueueTest, KeepsNewestPiecesAndReportsBeforeDraining) {
    auto queue = LogContentQueue::create(3);
    SwitchedStream stream(queue);
    auto logger = DltStreamLogger::create(queue);
    LogBag::setIMessageLogger(logger);
    auto anchor = boost::make_shared<Anchor>("test::Queue", "QUEU");
    for (int i = 0; i < 5; ++i) {
        logger->LogMessage(anchor, "record " + std::to_string(i), "", EMessageLogInfo::WARN, 0,
                           DltTender());
    }
    EXPECT_EQ(3u, queue->queueSize());
    EXPECT_EQ(2u, queue->lost());
    EXPECT_TRUE(stream.pieces.empty());

    stream.connected = true;
    stream.onConnected();
    // The queue's own context may be announced before its report.
    std::vector<std::string> texts;
    for (const std::string& piece : stream.pieces) {
        if (piece.compare(14, 4, "CTXT") != 0)
            texts.push_back(textOf(piece));
    }
    EXPECT_EQ(
        std::vector<std::string>({"Queue saved:3 lost:2", "record 2", "record 3", "record 4"}),
        texts);
    EXPECT_EQ(0u, queue->queueSize());
    EXPECT_EQ(0u, queue->lost());
}

TEST_F(LogContentQueueTest, CapacityZeroStoresNothingAndCountsEveryPiece) {
    auto queue = LogContentQueue::create(0);
    for (int i = 0; i < 4; ++i)
        queue->write("x", 1);
    EXPECT_EQ(0u, queue->queueSize());
    EXPECT_EQ(4u, queue->lost());
}

TEST_F(LogContentQueueTest, WithoutStreamSendDoesNothingAndWriteQueues) {
    auto queue = LogContentQueue::create(2);
    queue->send("x", 1);
    queue->write("y", 1);
    EXPECT_EQ(1u, queue->queueSize());
    EXPECT_TRUE(queue->isConnected());
}

TEST_F(LogContentQueueTest, ReplacedStreamDoesNotDetachItsSuccessor) {
    auto queue = LogContentQueue::create(2);
    auto first = std::make_unique<SwitchedStream>(queue);
    SwitchedStream second(queue);
    second.connected = true;
    first.reset();
    queue->write("z", 1);
    EXPECT_EQ(1u, second.pieces.size());
    EXPECT_EQ(0u, queue->queueSize());
}

// A stream that, while it reports a connection, counts as connected only for the thread that
// reports (as the socket streams do), and for everybody afterwards.
class HandoverStream : public ILogStream {
public:
    explicit HandoverStream(boost::shared_ptr<LogContentQueue> queue) : m_Queue(std::move(queue)) {
        m_Queue->setLogStream(this);
    }
    ~HandoverStream() override { m_Queue->detachLogStream(this); }
    bool isConnected() override {
        return up || (handingOver && std::this_thread::get_id() == m_Reporter);
    }
    void write(const char* data, size_t length) override { pieces.emplace_back(data, length); }
    unsigned int queueSize() override { return m_Queue->queueSize(); }
    void onConnected() override {
        m_Reporter = std::this_thread::get_id();
        handingOver = true;
        m_Queue->connected(this);
        handingOver = false;
        up = true;
    }

    std::atomic<bool> up{false};
    std::atomic<bool> handingOver{false};
    std::vector<std::string> pieces;

private:
    boost::shared_ptr<LogContentQueue> m_Queue;
    std::thread::id m_Reporter;
};

// Passes every call to the stream logger of the queue; `during` runs on another thread while
// the queue's connection report is on its way, where the records of other threads come.
class ReportHook : public qel::test::NullMessageLogger {
public:
    explicit ReportHook(boost::shared_ptr<IMessageLogger> next) : m_Next(std::move(next)) {}
    bool LogContext(boost::shared_ptr<Anchor> anchor, unsigned short mask,
                    const std::string& definition, unsigned int timestamp,
                    const DltTender& tender) override {
        return m_Next->LogContext(anchor, mask, definition, timestamp, tender);
    }
    void LogMessage(boost::shared_ptr<Anchor> anchor, const std::string& text,
                    const std::string& note, EMessageLogInfo level, unsigned int timestamp,
                    const DltTender& tender) override {
        if (during && text.rfind("Queue saved:", 0) == 0)
            std::thread(std::exchange(during, nullptr)).join();
        m_Next->LogMessage(anchor, text, note, level, timestamp, tender);
    }
    std::function<void()> during;

private:
    boost::shared_ptr<IMessageLogger> m_Next;
};

// The first piece of a connection is the report, and what it counts follows it: the kept
// pieces, none displaced by those that other threads write meanwhile, which follow in turn
// (up to as many again as the queue holds; beyond, the newest go and count for the next
// report).
TEST_F(LogContentQueueTest, ReportCountsExactlyTheKeptPiecesThatFollowIt) {
    auto queue = LogContentQueue::create(3);
    HandoverStream stream(queue);
    auto logger = DltStreamLogger::create(queue);
    auto hook = boost::make_shared<ReportHook>(logger);
    LogBag::setIMessageLogger(hook);
    auto anchor = boost::make_shared<Anchor>("test::Handover", "HAND");
    auto record = [&](const std::string& text) {
        logger->LogMessage(anchor, text, "", EMessageLogInfo::WARN, 0, DltTender());
    };
    for (int i = 0; i < 5; ++i)
        record("kept " + std::to_string(i));
    hook->during = [&] {
        for (int i = 0; i < 4; ++i)
            record("meanwhile " + std::to_string(i));
    };
    stream.onConnected();
    std::vector<std::string> texts;
    for (const std::string& piece : stream.pieces) {
        if (piece.compare(14, 4, "CTXT") != 0)
            texts.push_back(textOf(piece));
    }
    EXPECT_EQ(texts, std::vector<std::string>({"Queue saved:3 lost:2", "kept 2", "kept 3", "kept 4",
                                               "meanwhile 0", "meanwhile 1", "meanwhile 2"}));
    EXPECT_EQ(queue->queueSize(), 0U);
    EXPECT_EQ(queue->lost(), 1U);
    EXPECT_EQ(queue->lostTotal(), 3U);
}

// A stream that a newer one replaced may still hear of a connection (its adapter's worker runs
// on until it is stopped): the queue belongs to its successor, and neither the report nor the
// kept pieces go to the old stream.
TEST_F(LogContentQueueTest, ReplacedStreamGetsNothingFromItsLateConnection) {
    auto queue = LogContentQueue::create(10);
    SwitchedStream old(queue);
    SwitchedStream successor(queue);
    for (const char* p : {"a", "b"})
        queue->write(p, 1);
    old.connected = true;
    queue->connected(&old);
    EXPECT_FALSE(queue->drainInto(&old));
    EXPECT_TRUE(old.pieces.empty());
    EXPECT_EQ(queue->queueSize(), 2U);
    successor.connected = true;
    queue->connected(&successor);
    EXPECT_EQ(queue->queueSize(), 0U);
    EXPECT_GE(successor.pieces.size(), 2U);
}

std::vector<std::string>* g_Called = nullptr;
void record(const char* data, size_t length) {
    // Framed: HTYP, MCNT, LEN in front of the piece.
    g_Called->emplace_back(data + 4, length - 4);
}

// Pieces kept while no stream was attached reach a stream that attaches connected, oldest first
// and before anything written after it attached; the drops stay counted.
TEST_F(LogContentQueueTest, KeptPiecesGoFirstToAStreamThatAttaches) {
    std::vector<std::string> called;
    g_Called = &called;
    auto queue = LogContentQueue::create(3);
    for (const char* p : {"p0", "p1", "p2", "p3", "p4"})
        queue->write(p, 2);
    {
        LogCallbackStream stream(queue, &record, false);
        queue->write("p5", 2);
    }
    g_Called = nullptr;
    EXPECT_EQ(std::vector<std::string>({"p2", "p3", "p4", "p5"}), called);
    EXPECT_EQ(0u, queue->queueSize());
    EXPECT_EQ(2u, queue->lost());
}

std::atomic<bool> g_Inside{false};
std::atomic<bool> g_Release{false};
void blockInside(const char*, size_t) {
    g_Inside = true;
    while (!g_Release.load())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}
void discardAll(const char*, size_t) {}

// fork() while another thread is inside a stream: the child has only the forking thread, so
// replacing the stream there must not wait for the thread that stayed behind in the parent.
TEST_F(LogContentQueueTest, ChildOfForkReplacesAStreamAnotherThreadWasInside) {
    auto queue = LogContentQueue::create(3);
    auto blocking = std::make_unique<LogCallbackStream>(queue, &blockInside, false);
    std::thread inside([&] { queue->write("x", 1); });
    while (!g_Inside.load())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const auto result = qel::test::runInChild(
        [&] {
            LogCallbackStream replacement(queue, &discardAll, false);
            queue->write("y", 1);
            return 0;
        },
        std::chrono::seconds(10));
    g_Release = true;
    inside.join();
    blocking.reset();
    EXPECT_FALSE(result.timedOut) << "the child waited for a thread it does not have";
    EXPECT_EQ(0, result.status) << result.out << result.err;
}

}  // namespace
