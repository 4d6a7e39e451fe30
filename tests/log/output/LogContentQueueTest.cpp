// The content queue: straight through while connected, the newest pieces kept while not, and
// the report and drain on connection.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <qel/base/log/DltStreamLogger.h>
#include <qel/base/log/LogBag.h>
#include "log/output/LogCallbackStream.h"
#include "log/output/LogContentQueue.h"

#include "support/ChildProcess.h"

#include "support/CoreFixture.h"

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
