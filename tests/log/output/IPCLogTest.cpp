// The log transfer between an IPC log client and an IPC log server over in-memory streams: the
// requests the client writes, the order in which the collector gets the pieces, what it refuses
// and how the client counts what did not arrive.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <boost/make_shared.hpp>

#include <qel/base/ipc/IPCDescription.h>

#include "log/output/IPCLogClient.h"
#include "log/output/IPCLogServer.h"
#include "log/output/LogContentQueue.h"
#include "log/output/LogMessageInterface.h"
#include "support/IPCFixture.h"
#include "support/IPCLogTestSupport.h"

namespace qel::test::ipc {

using base::log::EMessageLogInfo;
using base::log::IPCLogClient;
using base::log::IPCLogServer;
using base::log::LogContentQueue;

namespace {

constexpr int kClientId = 3;

// A client on its own queue and a collector writing into a recording stream, joined by hand.
class IPCLog : public IPCFixture {
protected:
    void SetUp() override {
        IPCFixture::SetUp();
        queue = LogContentQueue::create(100);
        client = std::make_unique<IPCLogClient>(queue);
        clientSender = boost::make_shared<MemoryClientSender>();
        client->setStreamSender(clientSender);
        collected = boost::make_shared<RecordingStream>();
        server = std::make_unique<IPCLogServer>(collected);
        serverSender = boost::make_shared<MemoryServerSender>();
        server->setStreamSender(serverSender);
        server->onConnect(kClientId);
    }

    // What the client sent goes to the server, the server's answers back to the client.
    void pump() {
        const std::string up = clientSender->take();
        server->onReceive(kClientId, up.data(), up.size());
        const std::string down = serverSender->take(kClientId);
        client->onReceive(down.data(), down.size());
    }

    std::vector<std::string> collectedTexts() const {
        std::vector<std::string> out;
        for (const std::string& piece : collected->pieces())
            out.push_back(pieceText(piece));
        return out;
    }

    // The requests a byte stream holds, as a server's decoder sees them.
    static std::vector<RecordingHandler::Dispatch> requestsIn(const std::string& bytes) {
        RecordingHandler handler;
        IPCDecoder decoder(&handler, nullptr);
        feed(decoder, bytes);
        return handler.dispatches;
    }

    boost::shared_ptr<LogContentQueue> queue;
    std::unique_ptr<IPCLogClient> client;
    boost::shared_ptr<MemoryClientSender> clientSender;
    boost::shared_ptr<RecordingStream> collected;
    std::unique_ptr<IPCLogServer> server;
    boost::shared_ptr<MemoryServerSender> serverSender;
};

}  // namespace

TEST_F(IPCLog, BothSidesDescribeOneByteBlockRequestNamedLogMessage) {
    for (const base::ipc::IPCDescription* description :
         {&base::log::clientLogInterface(), &base::log::serverLogInterface()}) {
        EXPECT_TRUE(description->events().empty());
        ASSERT_EQ(description->requests().size(), 1U);
        const base::ipc::RequestDescription& request = description->requests().begin()->second;
        EXPECT_EQ(request.name, "LogMessage");
        EXPECT_EQ(request.id, 0U);
        ASSERT_EQ(request.parameters.size(), 1U);
        EXPECT_EQ(request.parameters[0].type(), IPC::DataDescription::TYPE_BYTES);
        EXPECT_FALSE(request.parameters[0].has_size());
        EXPECT_EQ(request.results.size(), 0U);
    }
    EXPECT_NE(&base::log::clientLogInterface(), &base::log::serverLogInterface());
}

// The client builds its frames itself, into one buffer; they must stay what an encoder writes,
// whatever the piece's size does to the header's varints.
TEST_F(IPCLog, ClientRequestsAreTheEncodersFramesNumberedFromOne) {
    client->onConnect();
    const size_t sizes[] = {0, 1, 18, 127, 128, 16383, 16384, 65531, 5};
    uint32_t sequence = 0;
    for (const size_t size : sizes) {
        SCOPED_TRACE(size);
        const std::string piece(size, 'p');
        client->write(piece.data(), piece.size());
        EXPECT_EQ(clientSender->take(), logRequest(++sequence, piece));
    }
    EXPECT_EQ(client->lostMessages(), 0U);
}

TEST_F(IPCLog, ConnectedClientRecordsReachTheCollectorInOrderWithNothingBack) {
    client->onConnect();
    for (const char* text : {"one", "two", "three"}) {
        const std::string piece = contentPiece("APP1", text);
        queue->write(piece.data(), piece.size());
    }
    EXPECT_EQ(queue->queueSize(), 0U);
    const auto requests = requestsIn(clientSender->bytes);
    ASSERT_EQ(requests.size(), 3U);
    for (uint32_t i = 0; i < 3; ++i) {
        EXPECT_EQ(requests[i].packet.nature(), IPC::Packet::REQUEST);
        EXPECT_EQ(requests[i].packet.id(), 0U);
        EXPECT_EQ(requests[i].packet.sequence(), i + 1);
        EXPECT_EQ(requests[i].packet.item_count(), 1U);
    }
    pump();
    EXPECT_EQ(collectedTexts(), (std::vector<std::string>{"one", "two", "three"}));
    EXPECT_TRUE(serverSender->bytes[kClientId].empty());
    EXPECT_EQ(server->refusedRequests(), 0U);
}

TEST_F(IPCLog, RecordsKeptBeforeTheConnectionAreFlushedInOrderOnConnect) {
    for (int i = 0; i < 5; ++i) {
        const std::string piece = contentPiece("APP1", "kept " + std::to_string(i));
        queue->write(piece.data(), piece.size());
    }
    EXPECT_EQ(queue->queueSize(), 5U);
    EXPECT_TRUE(clientSender->bytes.empty());
    client->onConnect();
    EXPECT_EQ(queue->queueSize(), 0U);
    pump();
    EXPECT_EQ(collectedTexts(),
              (std::vector<std::string>{"kept 0", "kept 1", "kept 2", "kept 3", "kept 4"}));
    // A disconnected client takes nothing: the queue keeps again.
    client->onDisconnect();
    const std::string later = contentPiece("APP1", "later");
    queue->write(later.data(), later.size());
    EXPECT_EQ(queue->queueSize(), 1U);
    EXPECT_TRUE(clientSender->bytes.empty());
}

// A piece written while the kept ones drain (here from inside the drain's first send, as
// another thread's record would come between the connection and the drain) follows them.
TEST_F(IPCLog, PiecesWrittenDuringTheDrainFollowTheKeptOnes) {
    class InjectingSender : public MemoryClientSender {
    public:
        bool send(const char* data, size_t length) override {
            if (inject)
                std::exchange(inject, nullptr)();
            return MemoryClientSender::send(data, length);
        }
        std::function<void()> inject;
    };
    client.reset();
    IPCLogClient injected(queue);
    auto sender = boost::make_shared<InjectingSender>();
    injected.setStreamSender(sender);
    for (int i = 0; i < 3; ++i) {
        const std::string piece = contentPiece("APP1", "kept " + std::to_string(i));
        queue->write(piece.data(), piece.size());
    }
    sender->inject = [&] {
        const std::string piece = contentPiece("APP1", "during the drain");
        queue->write(piece.data(), piece.size());
    };
    injected.onConnect();
    const std::string after = contentPiece("APP1", "after");
    queue->write(after.data(), after.size());

    server->onReceive(kClientId, sender->bytes.data(), sender->bytes.size());
    EXPECT_EQ(collectedTexts(), (std::vector<std::string>{"kept 0", "kept 1", "kept 2",
                                                          "during the drain", "after"}));
    const auto requests = requestsIn(sender->bytes);
    ASSERT_EQ(requests.size(), 5U);
    for (uint32_t i = 0; i < 5; ++i)
        EXPECT_EQ(requests[i].packet.sequence(), i + 1);
}

// Whatever a foreign or broken client sends that is not a piece the collector's stream could
// frame into a readable message is answered with REQUEST_FAILED and dropped.
TEST_F(IPCLog, RequestsThatCarryNoUsablePieceAreRefused) {
    const std::string good = contentPiece("APP1", "x");
    IPC::Packet noPayload;
    noPayload.set_nature(IPC::Packet::REQUEST);
    noPayload.set_id(0);
    noPayload.set_sequence(12);
    // A 20-byte item that its description declares a string.
    IPC::Packet mistyped;
    mistyped.set_nature(IPC::Packet::REQUEST);
    mistyped.set_id(0);
    mistyped.set_sequence(13);
    mistyped.set_payload_size(20);
    mistyped.set_item_count(1);
    IPC::DataDescription* item = mistyped.add_items();
    item->set_index(0);
    item->set_type(IPC::DataDescription::TYPE_STRING);
    item->set_size(20);
    // Headers that promise an item their (missing) payload cannot hold.
    IPC::Packet oneItemNoPayload = noPayload;
    oneItemNoPayload.set_sequence(17);
    oneItemNoPayload.set_item_count(1);
    IPC::Packet describedNoPayload = oneItemNoPayload;
    describedNoPayload.set_sequence(18);
    IPC::DataDescription* five = describedNoPayload.add_items();
    five->set_index(0);
    five->set_size(5);
    const struct {
        const char* what;
        std::string frame;
        uint32_t id;
        uint32_t sequence;
    } cases[] = {
        {"foreign request id", logRequest(11, good, 5), 5, 11},
        {"no payload", rawFrame(noPayload), 0, 12},
        {"one item, no payload", rawFrame(oneItemNoPayload), 0, 17},
        {"a 5-byte item described, no payload", rawFrame(describedNoPayload), 0, 18},
        {"no byte block", rawFrame(mistyped, std::string(20, 's')), 0, 13},
        {"empty piece", logRequest(14, ""), 0, 14},
        {"17 bytes", logRequest(15, std::string(17, 'a')), 0, 15},
        {"65532 bytes", logRequest(16, std::string(65532, 'a')), 0, 16},
        {"sequence 0", logRequest(0, std::string(3, 'a')), 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        client->onConnect();
        server->onReceive(kClientId, c.frame.data(), c.frame.size());
        RecordingHandler answers;
        IPCDecoder decoder(nullptr, &answers);
        feed(decoder, serverSender->take(kClientId));
        ASSERT_EQ(answers.dispatches.size(), 1U);
        EXPECT_EQ(answers.dispatches[0].slot, "onRequestFailed");
        EXPECT_EQ(answers.dispatches[0].packet.id(), c.id);
        EXPECT_EQ(answers.dispatches[0].packet.sequence(), c.sequence);
        EXPECT_EQ(answers.dispatches[0].packet.has_sequence(), c.sequence != 0);
    }
    EXPECT_EQ(collected->count(), 0U);
    EXPECT_EQ(server->refusedRequests(), std::size(cases));

    // The smallest and the largest piece that frame into a readable message are taken.
    for (const size_t size : {size_t{18}, size_t{65531}}) {
        const std::string frame = logRequest(20, std::string(size, 'b'));
        server->onReceive(kClientId, frame.data(), frame.size());
    }
    EXPECT_EQ(collected->count(), 2U);
    EXPECT_TRUE(serverSender->take(kClientId).empty());
}

// A hostile client that sends nothing but bad requests costs a few lines, not one each.
TEST_F(IPCLog, RefusalsAreLoggedEverMoreRarely) {
    const std::string frame = logRequest(1, "short");
    for (int i = 0; i < 1000; ++i)
        server->onReceive(kClientId, frame.data(), frame.size());
    EXPECT_EQ(server->refusedRequests(), 1000U);
    const auto warnings = textsOf("IPCLogServerBase::IPCStreamServer", EMessageLogInfo::WARN);
    ASSERT_FALSE(warnings.empty());
    EXPECT_LE(warnings.size(), 11U);
    EXPECT_EQ(warnings[0],
              "Client 3: LogMessage refused, a piece of 5 bytes is not 18 to 65531 bytes long (1 "
              "so far)");
}

TEST_F(IPCLog, RefusedAndUntakenPiecesCountAsLostOnTheClient) {
    client->onConnect();
    // The collector refuses one: the answer to a LogMessage counts, one for another id not.
    const std::string bad = std::string(4, 'x');
    queue->write(bad.data(), bad.size());
    pump();
    EXPECT_EQ(client->lostMessages(), 1U);
    std::vector<char> foreignAnswer;
    ASSERT_TRUE(IPCEncoder::encodeRequestFailed(7, 1, foreignAnswer));
    client->onReceive(foreignAnswer.data(), foreignAnswer.size());
    EXPECT_EQ(client->lostMessages(), 1U);

    // The sender refuses (too many writes pending, connection just lost).
    clientSender->accept = false;
    const std::string piece = contentPiece("APP1", "refused");
    queue->write(piece.data(), piece.size());
    queue->write(piece.data(), piece.size());
    EXPECT_EQ(client->lostMessages(), 3U);
}

TEST_F(IPCLog, DestroyedClientLeavesTheQueueWithoutStream) {
    client->onConnect();
    client.reset();
    const std::string piece = contentPiece("APP1", "after");
    queue->write(piece.data(), piece.size());
    EXPECT_EQ(queue->queueSize(), 1U);
}

}  // namespace qel::test::ipc
