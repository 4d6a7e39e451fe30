// The content queue: straight through while connected, the newest pieces kept while not, and
// the report and drain on connection.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <qel/base/log/DltStreamLogger.h>
#include <qel/base/log/LogBag.h>
#include "log/LogContentQueue.h"

#include "support/CoreFixture.h"

namespace {

using namespace qel::base::log;

// A stream whose connection the test switches; records what it is given.
class SwitchedStream : public ILogStream {
public:
    // The queue is given a plain pointer to this stream, so the destructor has to detach it. It
    // passes itself along, which lets the queue tell a stream that was already replaced from the
    // current one.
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
    // The ECU fills bytes 0 to 3, TMSP 4 to 7, the extended header 8 to 17 and the type info 18 to
    // 21. The length follows low byte first, so "record 2" has 8 and 0 here. The casts keep a byte
    // of 0x80 or more from turning negative.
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
    // The queue's own report goes through the installed logger, which writes to this same queue
    // and so to the stream.
    LogBag::setIMessageLogger(logger);
    auto anchor = boost::make_shared<Anchor>("test::Queue", "QUEU");
    for (int i = 0; i < 5; ++i) {
        logger->LogMessage(anchor, "record " + std::to_string(i), "", EMessageLogInfo::WARN, 0,
                           DltTender());
    }
    // Records 0 and 1 were pushed out by records 3 and 4.
    EXPECT_EQ(3u, queue->queueSize());
    EXPECT_EQ(2u, queue->lost());
    EXPECT_TRUE(stream.pieces.empty());

    // The flag comes first so that isConnected() is already true when onConnected() starts the
    // report and the drain.
    stream.connected = true;
    stream.onConnected();
    // The queue's own context may be announced before its report.
    std::vector<std::string> texts;
    for (const std::string& piece : stream.pieces) {
        // Byte 14 is where the context id starts in the extended header.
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
    // With no stream the queue calls itself connected even while a piece waits, so this answer
    // does not mean that the queue is empty.
    EXPECT_TRUE(queue->isConnected());
}

TEST_F(LogContentQueueTest, ReplacedStreamDoesNotDetachItsSuccessor) {
    auto queue = LogContentQueue::create(2);
    // Held by pointer so that it can be destroyed while its successor is still in use.
    auto first = std::make_unique<SwitchedStream>(queue);
    SwitchedStream second(queue);
    second.connected = true;
    // The destructor detaches the first stream after the second has taken its place. If that
    // cleared the queue's stream, the next piece would be stored instead of reaching the second.
    first.reset();
    queue->write("z", 1);
    EXPECT_EQ(1u, second.pieces.size());
    EXPECT_EQ(0u, queue->queueSize());
}

}  // namespace
