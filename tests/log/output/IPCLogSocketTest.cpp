// The IPC ends on real TCP connections through the socket bridges: the attach handshake and the
// failure replies, a collector met by foreign and hostile clients, and fifty clients at once.
#include <gtest/gtest.h>

#include <stdio.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <fstream>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/make_shared.hpp>

#include <qel/base/ipc/EventDescription.h>
#include <qel/base/ipc/IPCDescription.h>
#include <qel/base/ipc/IPCStreamClient.h>
#include <qel/base/ipc/IPCStreamServer.h>
#include <qel/base/ipc/RequestDescription.h>

#include "log/output/IPCLogClient.h"
#include "log/output/IPCLogServer.h"
#include "log/output/LogContentQueue.h"
#include "os/SocketClientAdapter.h"
#include "os/SocketServerAdapter.h"
#include "os/SocketStreamClient.h"
#include "os/SocketStreamServer.h"
#include "support/IPCFixture.h"
#include "support/IPCLogTestSupport.h"
#include "support/Ports.h"

namespace qel::test::ipc {

using base::ipc::EventDescription;
using base::ipc::IPCDescription;
using base::ipc::RequestDescription;
using base::log::EMessageLogInfo;
using base::log::IPCLogClient;
using base::log::IPCLogServer;
using base::log::LogContentQueue;
using base::os::SocketClientAdapter;
using base::os::SocketServerAdapter;
using base::os::SocketServerLimits;
using base::os::SocketStreamClient;
using base::os::SocketStreamServer;

namespace {

// The owner type the adapters' contexts are named after.
struct Collecting {};

constexpr int kPendingWrites = 100;

// A server adapter on a loopback port that was free; empty when none could be had.
boost::shared_ptr<SocketServerAdapter> listeningAdapter(unsigned short& port) {
    for (int attempt = 0; attempt < 20; ++attempt) {
        port = freeLoopbackPort();
        // As the logger builds it: the IPC server admits its clients itself.
        if (auto adapter = SocketServerAdapter::create(typeid(Collecting), port, kPendingWrites,
                                                       SocketServerLimits::admittedByOwner()))
            return adapter;
    }
    port = 0;
    return {};
}

// Resident memory of this process in KiB.
long residentKiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    }
    return -1;
}

// An IPC log server on a socket bridge, as a collecting process builds it, writing into a
// recording stream.
struct Collector {
    Collector() {
        auto adapter = listeningAdapter(port);
        EXPECT_TRUE(adapter);
        server = std::make_unique<IPCLogServer>(stream);
        bridge = boost::make_shared<SocketStreamServer>(adapter, server.get(), false);
        server->setStreamSender(bridge);
        bridge->runServiceThread();
    }
    ~Collector() {
        bridge->stop();
        server.reset();
    }
    std::vector<std::string> texts() const {
        std::vector<std::string> out;
        for (const std::string& piece : stream->pieces())
            out.push_back(pieceText(piece));
        return out;
    }

    unsigned short port = 0;
    boost::shared_ptr<RecordingStream> stream = boost::make_shared<RecordingStream>();
    std::unique_ptr<IPCLogServer> server;
    boost::shared_ptr<SocketStreamServer> bridge;
};

// A process's log output towards a collector: its queue, the IPC log client and the bridge.
struct Contributor {
    explicit Contributor(unsigned short port)
        : queue(LogContentQueue::create(1000)), client(std::make_unique<IPCLogClient>(queue)) {
        sender = boost::make_shared<SocketStreamClient>(
            SocketClientAdapter::create(typeid(Collecting), "127.0.0.1", port), client.get());
        client->setStreamSender(sender);
        sender->start();
    }
    ~Contributor() {
        sender->stop();
        client.reset();
    }
    void log(const std::string& text) {
        const std::string piece = contentPiece("CONT", text);
        queue->write(piece.data(), piece.size());
    }

    boost::shared_ptr<LogContentQueue> queue;
    std::unique_ptr<IPCLogClient> client;
    boost::shared_ptr<SocketStreamClient> sender;
};

// Every port of these tests is on the loopback interface only.
class IPCLogSocketTest : public IPCFixture {
protected:
    void SetUp() override {
        IPCFixture::SetUp();
        withSettings("");
    }
    // More settings of section "main" beside the address, for what is made from now on.
    void withSettings(const std::string& settings) {
        m_Loopback.reset();
        m_Loopback =
            std::make_unique<ScopedMainSection>("socket_bind_address=127.0.0.1\n" + settings);
    }
    void TearDown() override {
        m_Loopback.reset();
        IPCFixture::TearDown();
    }

private:
    std::unique_ptr<ScopedMainSection> m_Loopback;
};

}  // namespace

TEST_F(IPCLogSocketTest, ForeignClientGetsItsIdsBackAndOnlyThePieceIsCollected) {
    Collector collector;
    RawPeer peer("127.0.0.1", collector.port);
    ASSERT_TRUE(peer.connected());
    std::vector<char> attach;
    ASSERT_TRUE(IPCEncoder::encodeAttach(3, attach));
    IPC::Packet noPayload;
    noPayload.set_nature(IPC::Packet::REQUEST);
    noPayload.set_id(0);
    noPayload.set_sequence(78);
    // All in one write: the decoder cuts them apart.
    ASSERT_TRUE(peer.send(std::string(attach.begin(), attach.end()) +
                          logRequest(77, contentPiece("PEER", "to id 5"), 5) + rawFrame(noPayload) +
                          logRequest(79, "too short")));
    peer.receive(5s, 4);
    ASSERT_EQ(peer.dispatches.size(), 4U);
    const struct {
        const char* slot;
        uint32_t id;
        uint32_t sequence;
    } expected[] = {{"onAttachError", 3, 0},
                    {"onRequestFailed", 5, 77},
                    {"onRequestFailed", 0, 78},
                    {"onRequestFailed", 0, 79}};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(peer.dispatches[i].slot, expected[i].slot) << i;
        EXPECT_EQ(peer.dispatches[i].packet.id(), expected[i].id) << i;
        EXPECT_EQ(peer.dispatches[i].packet.sequence(), expected[i].sequence) << i;
    }
    EXPECT_EQ(collector.stream->count(), 0U);

    ASSERT_TRUE(peer.send(logRequest(80, contentPiece("PEER", "collected"))));
    ASSERT_TRUE(eventually([&] { return collector.stream->count() == 1; }));
    EXPECT_EQ(collector.texts(), (std::vector<std::string>{"collected"}));
    // Successful requests are not answered.
    peer.receive(200ms);
    EXPECT_EQ(peer.dispatches.size(), 4U);
    EXPECT_EQ(collector.server->refusedRequests(), 3U);
}

namespace {

// Answers Echo with a response carrying the text, and greets every attached client with a
// broadcast; both on the adapter's worker, as the server's contract wants.
class TickServer : public base::ipc::IPCStreamServer {
public:
    TickServer() : IPCStreamServer(tickInterface(), typeid(TickServer)) {}
    ~TickServer() = default;

    bool onRequest(int clientId, IPCDecoder& decoder) override {
        std::string text;
        if (!decoder.matches(*tickInterface().findRequest(kEcho)) || !decoder.readString(text))
            return false;
        IPCEncoder response = IPCEncoder::response(decoder);
        response.addString(text);
        send(clientId, response);
        return true;
    }
    void onAttached(int clientId, IPCDecoder&) override {
        IPCEncoder event = IPCEncoder::event(*tickInterface().findEvent(kTick));
        event.addString("tick for " + std::to_string(clientId));
        broadcast(event);
    }
};

class TickClient : public base::ipc::IPCStreamClient {
public:
    TickClient() : IPCStreamClient(typeid(TickClient)) {}

    void onEvent(IPCDecoder& d) override { record("onEvent", d); }
    void onAttached(IPCDecoder& d) override { record("onAttached", d); }
    void onAttachError(IPCDecoder& d) override { record("onAttachError", d); }
    void onRequestFailed(IPCDecoder& d) override { record("onRequestFailed", d); }
    void onResponse(IPCDecoder& d) override { record("onResponse", d); }

    std::vector<std::string> seen() {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Seen;
    }

private:
    void record(const char* slot, IPCDecoder& decoder) {
        std::string text;
        decoder.readString(text);
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Seen.push_back(std::string(slot) + " " + std::to_string(decoder.packet().id()) + " " +
                         std::to_string(decoder.packet().sequence()) + " " + text);
    }

    std::mutex m_Mutex;
    std::vector<std::string> m_Seen;
};

}  // namespace

TEST_F(IPCLogSocketTest, BridgesCarryTheHandshakeEventsResponsesAndFailures) {
    unsigned short port = 0;
    auto serverAdapter = listeningAdapter(port);
    ASSERT_TRUE(serverAdapter);
    TickServer server;
    auto serverBridge = boost::make_shared<SocketStreamServer>(serverAdapter, &server, false);
    server.setStreamSender(serverBridge);
    serverBridge->runServiceThread();

    TickClient client;
    auto clientBridge = boost::make_shared<SocketStreamClient>(
        SocketClientAdapter::create(typeid(Collecting), "127.0.0.1", port), &client);
    client.setStreamSender(clientBridge);
    // Both workers end before the ends they report to, whatever the test does.
    std::shared_ptr<void> stopBoth(nullptr, [&](void*) {
        clientBridge->stop();
        serverBridge->stop();
    });
    EXPECT_FALSE(client.isConnected());
    EXPECT_FALSE(client.attach(EventDescription("Tick", kTick)));  // nobody to send it to yet
    clientBridge->start();
    ASSERT_TRUE(eventually([&] { return client.isConnected(); }));
    ASSERT_TRUE(eventually([&] { return serverBridge->clientCount() == 1; }));

    EXPECT_TRUE(client.attach(EventDescription("Tick", kTick)));
    EXPECT_TRUE(client.attach(EventDescription("Ghost", 0x20)));
    IPCEncoder echo = IPCEncoder::request(*tickInterface().findRequest(kEcho), 41);
    echo.addString("echoed");
    client.send(echo);
    IPCEncoder unknown(9, IPC::Packet::REQUEST, 42);
    client.send(unknown);
    ASSERT_TRUE(eventually([&] { return client.seen().size() == 5; }));
    EXPECT_EQ(client.seen(),
              (std::vector<std::string>{"onAttached 16 0 ", "onEvent 16 0 tick for 0",
                                        "onAttachError 32 0 ", "onResponse 1 41 echoed",
                                        "onRequestFailed 9 42 "}));

    // The client's worker is gone before the client: nothing reaches it afterwards.
    clientBridge->stop();
    EXPECT_FALSE(client.isConnected());
    ASSERT_TRUE(eventually([&] { return serverBridge->clientCount() == 0; }));
    serverBridge->stop();
    EXPECT_EQ(serverBridge->clientCount(), 0U);
}

// A header may announce up to 4 GiB of payload; the collector neither allocates it nor waits
// for it: the frame is dropped at its header, the bytes after it are searched for the next
// frame, and the same connection and others go on.
TEST_F(IPCLogSocketTest, AnnouncedPayloadOf4GiBIsDroppedWithMemoryBounded) {
    Collector collector;
    RawPeer hostile("127.0.0.1", collector.port);
    ASSERT_TRUE(hostile.connected());
    IPC::Packet header;
    header.set_nature(IPC::Packet::REQUEST);
    header.set_id(0);
    header.set_sequence(1);
    header.set_payload_size(0xFFFFFFFFU);
    header.set_item_count(1);
    IPC::DataDescription* item = header.add_items();
    item->set_index(0);
    item->set_size(0xFFFFFFFFU);
    const long before = residentKiB();
    ASSERT_TRUE(hostile.send(rawFrame(header)));
    const std::string block(1024 * 1024, '\0');
    for (int i = 0; i < 64; ++i)
        ASSERT_TRUE(hostile.send(block));
    ASSERT_TRUE(hostile.send(logRequest(2, contentPiece("PEER", "after 64 MiB"))));
    ASSERT_TRUE(eventually([&] { return collector.stream->count() == 1; }, 20s));
    const long grown = residentKiB() - before;
    EXPECT_LT(grown, 16 * 1024) << "KiB";
    RawPeer other("127.0.0.1", collector.port);
    ASSERT_TRUE(other.send(logRequest(1, contentPiece("PEER", "other client"))));
    ASSERT_TRUE(eventually([&] { return collector.stream->count() == 2; }));
    EXPECT_EQ(collector.texts(), (std::vector<std::string>{"after 64 MiB", "other client"}));
    EXPECT_EQ(decoderWarnings(),
              (std::vector<std::string>{
                  "Frame dropped: payload of 4294967295 bytes, more than 1048576"}));
}

// Beyond ipc_max_clients a connection is closed at once: the IPC server never sees it, nothing
// it sent is collected, a WARN record says so (with the count, at most one a second), and a
// place that comes free goes to the next client.
TEST_F(IPCLogSocketTest, ClientsBeyondTheBoundAreClosedUnseenWithALimitedWarning) {
    constexpr size_t kAdmitted = 3;
    constexpr unsigned long kRefused = 20;
    withSettings("ipc_max_clients=3\n");
    Collector collector;
    ASSERT_EQ(collector.bridge->maxClients(), kAdmitted);
    std::vector<std::unique_ptr<RawPeer>> admitted;
    for (size_t i = 0; i < kAdmitted; ++i) {
        admitted.push_back(std::make_unique<RawPeer>("127.0.0.1", collector.port));
        ASSERT_TRUE(admitted.back()->send(
            logRequest(1, contentPiece("PEER", "admitted " + std::to_string(i)))));
        // One after the other, so that these are the first clients accepted.
        ASSERT_TRUE(eventually([&] { return collector.stream->count() == i + 1; }));
    }
    std::vector<std::unique_ptr<RawPeer>> refused;
    for (unsigned long i = 0; i < kRefused; ++i) {
        refused.push_back(std::make_unique<RawPeer>("127.0.0.1", collector.port));
        // Sent before or after the collector closes it: never collected either way.
        refused.back()->send(logRequest(1, contentPiece("PEER", "refused")));
    }
    for (const auto& peer : refused)
        EXPECT_TRUE(peer->seesEnd(20s));
    // Gone once the adapter has read each of them to its end.
    ASSERT_TRUE(eventually([&] { return collector.bridge->clientCount() == kAdmitted; }));
    EXPECT_EQ(collector.bridge->refusedClients(), kRefused);
    EXPECT_EQ(collector.stream->count(), kAdmitted);
    const auto warnings = textsOf("SocketStreamServer", EMessageLogInfo::WARN);
    ASSERT_FALSE(warnings.empty());
    EXPECT_LT(warnings.size(), kRefused);
    EXPECT_EQ(warnings[0],
              "Client 3 refused: 3 clients connected, as many as ipc_max_clients allows (1 "
              "refused so far)");

    admitted[0]->close();
    ASSERT_TRUE(eventually([&] { return collector.bridge->clientCount() == kAdmitted - 1; }));
    RawPeer late("127.0.0.1", collector.port);
    ASSERT_TRUE(late.send(logRequest(1, contentPiece("PEER", "late"))));
    ASSERT_TRUE(eventually([&] { return collector.stream->count() == kAdmitted + 1; }));
    EXPECT_EQ(collector.texts().back(), "late");
    // The IPC server saw only the clients it served (0x17 is the 24th connection).
    EXPECT_EQ(textsOf("::IPCStreamServer", EMessageLogInfo::DEBUG),
              (std::vector<std::string>{"Client 0 connected (1)", "Client 1 connected (2)",
                                        "Client 2 connected (3)", "Client 0 disconnected (3)",
                                        "Client 17 connected (3)"}));
}

// A peer that connects and closes in a loop costs the collector a few reports a second (at
// most ten of the adapter's and ten of the server's), not four records per connection.
TEST_F(IPCLogSocketTest, ConnectAndCloseChurnCostsAFewReportsASecond) {
    constexpr int kCycles = 300;
    Collector collector;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < kCycles; ++i) {
        RawPeer peer("127.0.0.1", collector.port);
        ASSERT_TRUE(peer.connected());
    }
    // Accepted after all the others; once they are gone too, every report has been made.
    RawPeer last("127.0.0.1", collector.port);
    ASSERT_TRUE(last.send(logRequest(1, contentPiece("PEER", "last"))));
    ASSERT_TRUE(eventually([&] { return collector.stream->count() == 1; }));
    ASSERT_TRUE(eventually([&] { return collector.bridge->clientCount() == 1; }));
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    auto count = [&](const std::string& context, std::initializer_list<const char*> starts) {
        size_t n = 0;
        for (const std::string& text : textsOf(context, EMessageLogInfo::DEBUG))
            for (const char* prefix : starts)
                n += text.rfind(prefix, 0) == 0;
        return n;
    };
    const size_t server = count("::IPCStreamServer", {"Client "});
    const size_t adapter = count("BoostSocketServerAdapter|" + std::to_string(collector.port),
                                 {"startAccept() ", "handleAccept() "});
    // Ten per window of a second, and a window may have begun just before the first second.
    const double bound = 10 * (std::ceil(seconds) + 1);
    EXPECT_GE(server, 1U);
    EXPECT_LE(server, bound) << seconds << " s";
    EXPECT_LE(adapter, bound) << seconds << " s";
    EXPECT_LT(server + adapter, size_t{kCycles}) << seconds << " s";
}

TEST_F(IPCLogSocketTest, FiftyConcurrentClientsDeliverEveryRecordInOrder) {
    constexpr int kClients = 50;
    constexpr int kRecords = 200;
    Collector collector;
    std::vector<std::unique_ptr<Contributor>> contributors;
    for (int c = 0; c < kClients; ++c)
        contributors.push_back(std::make_unique<Contributor>(collector.port));
    std::vector<std::thread> threads;
    for (int c = 0; c < kClients; ++c) {
        threads.emplace_back([&, c] {
            Contributor& contributor = *contributors[static_cast<size_t>(c)];
            // Kept ones first: a record written while the kept ones drain could overtake them.
            ASSERT_TRUE(eventually([&] {
                return contributor.client->isConnected() && contributor.queue->queueSize() == 0;
            }));
            for (int r = 0; r < kRecords; ++r)
                contributor.log(std::to_string(c) + ":" + std::to_string(r));
        });
    }
    for (std::thread& t : threads)
        t.join();
    ASSERT_TRUE(eventually(
        [&] { return collector.stream->count() == static_cast<size_t>(kClients * kRecords); }, 30s))
        << collector.stream->count();
    EXPECT_EQ(collector.bridge->clientCount(), static_cast<size_t>(kClients));
    std::vector<int> next(kClients, 0);
    for (const std::string& text : collector.texts()) {
        const size_t colon = text.find(':');
        ASSERT_NE(colon, std::string::npos) << text;
        const int c = std::stoi(text.substr(0, colon));
        EXPECT_EQ(std::stoi(text.substr(colon + 1)), next[static_cast<size_t>(c)]++) << text;
    }
    for (int c = 0; c < kClients; ++c)
        EXPECT_EQ(next[static_cast<size_t>(c)], kRecords) << c;
    EXPECT_EQ(collector.server->refusedRequests(), 0U);
    for (const auto& contributor : contributors)
        EXPECT_EQ(contributor->client->lostMessages(), 0U);
}

}  // namespace qel::test::ipc
