// The stream client and server over in-memory streams: connections, the attach handshake,
// broadcasts, requests and their failure replies, and the invariants that abort.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <boost/make_shared.hpp>

#include <qel/base/ipc/DataDescriptionList.h>
#include <qel/base/ipc/EventDescription.h>
#include <qel/base/ipc/IPCDescription.h>
#include <qel/base/ipc/IPCStreamClient.h>
#include <qel/base/ipc/IPCStreamServer.h>
#include <qel/base/ipc/RequestDescription.h>
#include <qel/base/log/LogBag.h>

#include "support/IPCFixture.h"
#include "support/IPCTestSupport.h"
#include "support/StderrMessageLogger.h"

namespace qel::test::ipc {

using base::ipc::EventDescription;
using base::ipc::IPCDescription;
using base::ipc::RequestDescription;
using base::log::EMessageLogInfo;

// Server whose hooks record what reached them, while the outcome of a request is chosen per test
// through handler.
class TestServer : public base::ipc::IPCStreamServer {
public:
    explicit TestServer(const IPCDescription& description)
        : IPCStreamServer(description, typeid(TestServer)) {}

    bool onRequest(int clientId, IPCDecoder& decoder) override {
        // Recorded before the handler runs, so the request stays on record even when the handler
        // disconnects its own client or reports a failure.
        requests.emplace_back(clientId, decoder.packet());
        // With no handler set a request counts as failed, and the server answers it with a failure
        // packet.
        return handler ? handler(clientId, decoder) : false;
    }
    void onAttached(int clientId, IPCDecoder& decoder) override {
        attached.emplace_back(clientId, decoder.packet().id());
    }

    std::function<bool(int, IPCDecoder&)> handler;
    std::vector<std::pair<int, IPC::Packet>> requests;
    std::vector<std::pair<int, uint32_t>> attached;
};

// Client whose five callbacks all end in record(), so a test can check which callback was chosen,
// in what order and with which packet.
class TestClient : public base::ipc::IPCStreamClient {
public:
    TestClient() : IPCStreamClient(typeid(TestClient)) {}

    void onEvent(IPCDecoder& d) override { record("onEvent", d); }
    void onAttached(IPCDecoder& d) override { record("onAttached", d); }
    void onAttachError(IPCDecoder& d) override { record("onAttachError", d); }
    void onRequestFailed(IPCDecoder& d) override { record("onRequestFailed", d); }
    void onResponse(IPCDecoder& d) override { record("onResponse", d); }

    // Runs parallel to texts: each callback adds one entry to both, so the same index in either
    // vector means the same dispatch.
    std::vector<RecordingHandler::Dispatch> dispatches;
    std::vector<std::string> texts;  // the first string item of each dispatch, if any

private:
    void record(const char* slot, IPCDecoder& decoder) {
        dispatches.push_back({slot, decoder.packet()});
        std::string text;
        // An empty string stands in when the packet has no leading string, because skipping the
        // entry would shift the later indices against dispatches.
        texts.push_back(decoder.readString(text) ? text : "");
    }
};

namespace {

class Streams : public IPCFixture {
protected:
    void SetUp() override {
        IPCFixture::SetUp();
        // Built anew for each test, since a server accepts a stream sender once and aborts on a
        // second one.
        server = std::make_unique<TestServer>(tickInterface());
        serverSender = boost::make_shared<MemoryServerSender>();
        server->setStreamSender(serverSender);
    }

    // A client connected to the server under clientId, with its own sender.
    struct Link {
        int clientId;
        std::unique_ptr<TestClient> client;
        // Shared with the client, so the test can take out the bytes that the client has written.
        boost::shared_ptr<MemoryClientSender> sender;
    };
    // Tells both ends about the connection, as no real transport does it here. The clientId must
    // not be connected at that moment, because the server aborts on a duplicate.
    Link connect(int clientId) {
        Link link{clientId, std::make_unique<TestClient>(),
                  boost::make_shared<MemoryClientSender>()};
        link.client->setStreamSender(link.sender);
        link.client->onConnect();
        server->onConnect(clientId);
        return link;
    }
    // Carries the bytes both ways until nothing is left in flight.
    void pump(Link& link) {
        // A round feeds the client's bytes to the server first and then collects what the server
        // wrote meanwhile. An attach thus needs two rounds: the first carries the attach up and
        // its answer down, the second finds both directions empty and returns.
        for (;;) {
            const std::string up = link.sender->take();
            if (!up.empty())
                server->onReceive(link.clientId, up.data(), up.size());
            // Takes the bytes of this one client. What a broadcast queued for others stays in the
            // sender until their own link is pumped.
            const std::string down = serverSender->take(link.clientId);
            if (!down.empty())
                link.client->onReceive(down.data(), down.size());
            if (up.empty() && down.empty())
                return;
        }
    }
    std::vector<std::string> serverDebug() const {
        return textsOf("::IPCStreamServer", EMessageLogInfo::DEBUG);
    }
    std::vector<std::string> serverClientDebug() const {
        return textsOf("::IPCStreamServer::IPCServerClient", EMessageLogInfo::DEBUG);
    }

    std::unique_ptr<TestServer> server;
    boost::shared_ptr<MemoryServerSender> serverSender;
};

// Bytes of a complete event frame with one string item, for feeding a client directly without a
// server. The tests look at the id and the text, so the event name is arbitrary.
std::string eventFrame(uint32_t id, const std::string& text) {
    IPCEncoder encoder = IPCEncoder::event(EventDescription("any", id));
    encoder.addString(text);
    return frameOf(encoder);
}

}  // namespace

TEST_F(Streams, ConnectionsAreCountedInTheServersLog) {
    server->onConnect(0);
    server->onConnect(1);
    // Ids are logged in hexadecimal without a prefix, so 0x1a appears as "1a".
    server->onConnect(0x1a);
    EXPECT_EQ(server->clientCount(), 3U);
    server->onDisconnect(0);
    server->onDisconnect(0);  // gone already: logged, nothing removed
    EXPECT_EQ(server->clientCount(), 2U);
    // A connect logs the count after adding, a disconnect the count before removing. With three
    // clients the first disconnect of 0 therefore logs (3), and the second, which finds nothing to
    // remove, logs (2).
    EXPECT_EQ(serverDebug(),
              (std::vector<std::string>{"Client 0 connected (1)", "Client 1 connected (2)",
                                        "Client 1a connected (3)", "Client 0 disconnected (3)",
                                        "Client 0 disconnected (2)"}));
}

TEST_F(Streams, AttachToADeclaredEventIsConfirmedAndAnUnknownOneRefused) {
    Link link = connect(4);
    EXPECT_TRUE(link.client->attach(EventDescription("Tick", kTick)));
    pump(link);
    // The attach returns true although the event is unknown: the result tells that the request was
    // sent, and the refusal arrives later as onAttachError.
    EXPECT_TRUE(link.client->attach(EventDescription("Ghost", 0x20)));
    pump(link);

    ASSERT_EQ(link.client->dispatches.size(), 2U);
    EXPECT_EQ(link.client->dispatches[0].slot, "onAttached");
    EXPECT_EQ(link.client->dispatches[0].packet.id(), kTick);
    EXPECT_EQ(link.client->dispatches[1].slot, "onAttachError");
    EXPECT_EQ(link.client->dispatches[1].packet.id(), 0x20U);
    // The server's onAttached hook runs for the accepted event alone; the refused 0x20 leaves no
    // entry.
    EXPECT_EQ(server->attached, (std::vector<std::pair<int, uint32_t>>{{4, kTick}}));
    EXPECT_EQ(textsOf("::IPCStreamClient", EMessageLogInfo::DEBUG),
              (std::vector<std::string>{"Start", "attach Tick", "attach Ghost"}));
    EXPECT_EQ(serverClientDebug(),
              (std::vector<std::string>{"Client 4 attached Tick:10", "Client 4 attachError 20"}));

    // The refused event is not sent to the client.
    serverSender->order.clear();
    IPCEncoder ghost = IPCEncoder::event(EventDescription("Ghost", 0x20));
    server->broadcast(ghost);
    EXPECT_TRUE(serverSender->order.empty());
}

TEST_F(Streams, BroadcastReachesAttachedClientsOnceEachInIdOrder) {
    // Connected in the order 7, 2, 5 and attached in the order 7, 2, so the expected broadcast
    // order 2, 7 can come from the ids but not from either sequence of calls.
    Link seven = connect(7);
    Link two = connect(2);
    Link five = connect(5);
    for (Link* link : {&seven, &two, &two}) {  // client 2 attaches twice
        link->client->attach(EventDescription("Tick", kTick));
        pump(*link);
    }
    EXPECT_EQ(two.client->dispatches.size(), 2U);  // both attaches answered
    // The answers to the attaches went through the same sender. Without this they would stand in
    // order before the broadcast's entries.
    serverSender->order.clear();

    IPCEncoder tick = IPCEncoder::event(EventDescription("Tick", kTick));
    tick.addString("now");
    server->broadcast(tick);
    // Client 2 appears once despite its two attaches, and client 5, connected but never attached,
    // is left out.
    EXPECT_EQ(serverSender->order, (std::vector<int>{2, 7}));
    pump(two);
    pump(seven);
    pump(five);
    EXPECT_EQ(two.client->dispatches.back().slot, "onEvent");
    EXPECT_EQ(two.client->texts.back(), "now");
    EXPECT_EQ(seven.client->texts.back(), "now");
    EXPECT_TRUE(five.client->dispatches.empty());
}

TEST_F(Streams, FailedRequestsAreAnsweredWithTheirIdAndSequence) {
    struct Case {
        bool handled;
        uint32_t sequence;
    };
    // A refused request with a sequence, a refused one without, and a handled one, for which the
    // server sends nothing of its own accord.
    for (const Case c : {Case{false, 9}, Case{false, 0}, Case{true, 9}}) {
        SCOPED_TRACE(std::to_string(c.handled) + "/" + std::to_string(c.sequence));
        Link link = connect(3);
        // Captures the loop variable by reference, which holds because the handler is replaced in
        // the next round and no request arrives after the loop.
        server->handler = [&c](int, IPCDecoder&) { return c.handled; };
        IPCEncoder request(5, IPC::Packet::REQUEST, c.sequence);
        link.client->send(request);
        pump(link);
        // Frees id 3 before the checks, so that the continue below leaves it free as well. The
        // next round connects the same id, and the server would abort if it were still there.
        server->onDisconnect(3);
        if (c.handled) {
            EXPECT_TRUE(link.client->dispatches.empty());
            continue;
        }
        ASSERT_EQ(link.client->dispatches.size(), 1U);
        const IPC::Packet& answer = link.client->dispatches[0].packet;
        EXPECT_EQ(link.client->dispatches[0].slot, "onRequestFailed");
        EXPECT_EQ(answer.id(), 5U);
        // A zero sequence is left out of the answer instead of being sent as 0. An unset field
        // reads as 0, so the next check holds in both cases.
        EXPECT_EQ(answer.has_sequence(), c.sequence != 0);
        EXPECT_EQ(answer.sequence(), c.sequence);
    }
}

TEST_F(Streams, DerivedServerAnswersWithAResponse) {
    Link link = connect(1);
    // Runs inside the server's onReceive and sends its answer from there, so the response is
    // already waiting when pump() looks at the downward direction.
    server->handler = [this](int clientId, IPCDecoder& request) {
        std::string text;
        if (!request.matches(*tickInterface().findRequest(kEcho)) || !request.readString(text))
            return false;
        // Built from the request's decoder, which is how the response gets the sequence 77 that
        // the client checks at the end.
        IPCEncoder response = IPCEncoder::response(request);
        response.addString(text + " back");
        server->send(clientId, response);
        // True marks the request as answered; false would make the server add a failure packet
        // behind the response.
        return true;
    };
    IPCEncoder request = IPCEncoder::request(*tickInterface().findRequest(kEcho), 77);
    request.addString("ping");
    link.client->send(request);
    pump(link);
    ASSERT_EQ(link.client->dispatches.size(), 1U);
    EXPECT_EQ(link.client->dispatches[0].slot, "onResponse");
    EXPECT_EQ(link.client->dispatches[0].packet.sequence(), 77U);
    EXPECT_EQ(link.client->texts[0], "ping back");
}

TEST_F(Streams, BytesForAClientThatIsNotConnectedAreDropped) {
    IPCEncoder request(kEcho, IPC::Packet::REQUEST, 1);
    const std::string frame = frameOf(request);
    // Two ways of not being connected: client 3 was there and left, client 8 never came. In both
    // cases the frame is complete, so nothing but the missing client can keep it from the request
    // hook.
    server->onConnect(3);
    server->onDisconnect(3);
    server->onReceive(3, frame.data(), frame.size());
    server->onReceive(8, frame.data(), frame.size());
    EXPECT_TRUE(server->requests.empty());
    EXPECT_TRUE(serverSender->order.empty());
}

TEST_F(Streams, HandlerMayDisconnectItsOwnClient) {
    server->onConnect(6);
    server->handler = [this](int clientId, IPCDecoder&) {
        // Removes the client while the server is still working on that client's bytes, so
        // onReceive must not rely on the client entry after the hook returns.
        server->disconnect(clientId);
        // Asks for a failure answer to a client that is already gone, the harder of the two
        // results for the server.
        return false;
    };
    IPCEncoder request(kEcho, IPC::Packet::REQUEST, 1);
    const std::string frame = frameOf(request);
    server->onReceive(6, frame.data(), frame.size());
    EXPECT_EQ(server->requests.size(), 1U);
    EXPECT_EQ(server->clientCount(), 0U);
}

TEST_F(Streams, ClientsDecodeTheirOwnStreams) {
    Link one = connect(1);
    Link two = connect(2);
    IPCEncoder first(kEcho, IPC::Packet::REQUEST, 11);
    first.addString("one");
    IPCEncoder second(kEcho, IPC::Packet::REQUEST, 22);
    second.addString("two");
    const std::string a = frameOf(first);
    const std::string b = frameOf(second);
    std::vector<std::string> seen;
    server->handler = [&seen](int clientId, IPCDecoder& d) {
        std::string text;
        d.readString(text);
        seen.push_back(std::to_string(clientId) + ":" + text);
        return true;
    };
    // Halves interleaved: each client's decoder keeps its own partial frame.
    server->onReceive(1, a.data(), 5);
    server->onReceive(2, b.data(), 7);
    // Completes client 1's frame first, which gives "1:one" before "2:two". The cuts at 5 and 7
    // bytes differ, and one decoder for both clients would have joined 5 bytes of the first frame
    // to 7 of the second.
    server->onReceive(1, a.data() + 5, a.size() - 5);
    server->onReceive(2, b.data() + 7, b.size() - 7);
    EXPECT_EQ(seen, (std::vector<std::string>{"1:one", "2:two"}));
}

TEST_F(Streams, ClientSendsOnlyThroughAnAcceptingSender) {
    TestClient client;
    EXPECT_FALSE(client.isConnected());
    EXPECT_FALSE(client.sendRaw("x", 1));
    EXPECT_FALSE(client.attach(EventDescription("Tick", kTick)));
    auto sender = boost::make_shared<MemoryClientSender>();
    client.setStreamSender(sender);
    // Sending depends on the sender and not on the connection state: this succeeds although
    // onConnect() has not been called yet.
    EXPECT_TRUE(client.sendRaw("x", 1));
    sender->accept = false;
    // The sender's refusal is passed on as the result, and the "y" is not among its bytes
    // afterwards.
    EXPECT_FALSE(client.sendRaw("y", 1));
    EXPECT_EQ(sender->bytes, "x");
    client.onConnect();
    EXPECT_TRUE(client.isConnected());
    client.onDisconnect();
    EXPECT_FALSE(client.isConnected());

    // A server without sender sends nothing and survives.
    TestServer lone(tickInterface());
    lone.onConnect(1);
    IPCEncoder request(9, IPC::Packet::REQUEST, 1);
    const std::string frame = frameOf(request);
    // No handler is set, so the request fails and an answer is due, but there is no sender to
    // carry it. The request must still reach the hook.
    lone.onReceive(1, frame.data(), frame.size());
    EXPECT_EQ(lone.requests.size(), 1U);
}

TEST_F(Streams, FrameCutByADisconnectContinuesAfterTheReconnect) {
    TestClient client;
    const std::string frame = eventFrame(kTick, "late");
    client.onConnect();
    client.onReceive(frame.data(), 6);
    // Neither this call nor the reconnect clears the client's decoder. The 6 bytes from before and
    // the rest from after form one frame, and one event is dispatched.
    client.onDisconnect();
    client.onConnect();
    client.onReceive(frame.data() + 6, frame.size() - 6);
    ASSERT_EQ(client.dispatches.size(), 1U);
    EXPECT_EQ(client.texts[0], "late");
}

TEST_F(Streams, DescriptionKeepsTheFirstEntryOfAnId) {
    IPCDescription d;
    EXPECT_TRUE(d.addRequest(RequestDescription("First", 3)));
    EXPECT_FALSE(d.addRequest(RequestDescription("Second", 3)));
    // Requests and events have separate id spaces, so 3 is still free here although a request
    // already holds it.
    EXPECT_TRUE(d.addEvent(EventDescription("Event", 3)));
    EXPECT_FALSE(d.addEvent(EventDescription("Other", 3)));
    EXPECT_EQ(d.findRequest(3)->name, "First");
    EXPECT_EQ(d.findEvent(3)->name, "Event");
    EXPECT_EQ(d.findRequest(4), nullptr);
    EXPECT_EQ(d.findEvent(4), nullptr);
    // Parameters in the order given, with only their type.
    RequestDescription r("R", 1);
    r.addParameter(IPC::DataDescription::TYPE_STRING).addParameter(IPC::DataDescription::TYPE_64);
    ASSERT_EQ(r.parameters.size(), 2U);
    EXPECT_EQ(r.parameters[1].type(), IPC::DataDescription::TYPE_64);
    EXPECT_FALSE(r.parameters[0].has_index());
    EXPECT_TRUE(r.results.empty());
    // Copies are deep.
    RequestDescription copy = r;
    copy.parameters[0].set_type(IPC::DataDescription::TYPE_BYTES);
    EXPECT_EQ(r.parameters[0].type(), IPC::DataDescription::TYPE_STRING);
}

// The aborts happen in child processes. The expression of the failed check has to reach the
// child's stderr, where EXPECT_DEATH matches it as a regular expression.
TEST(StreamsDeathTest, BrokenInvariantsAbort) {
    // In this style the child runs the test binary again up to the statement instead of continuing
    // from a bare fork, which is more robust when threads exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto logToStderr = [] {
        base::log::LogBag::setIMessageLogger(boost::make_shared<StderrMessageLogger>());
    };
    // A stream sender can be set once per client; replacing it, even with a fresh one, aborts. The
    // next case holds the server to the same rule.
    EXPECT_DEATH(
        {
            logToStderr();
            TestClient client;
            client.setStreamSender(boost::make_shared<MemoryClientSender>());
            client.setStreamSender(boost::make_shared<MemoryClientSender>());
        },
        "expression: !m_StreamSender");
    EXPECT_DEATH(
        {
            logToStderr();
            TestServer server(tickInterface());
            server.setStreamSender(boost::make_shared<MemoryServerSender>());
            server.setStreamSender(boost::make_shared<MemoryServerSender>());
        },
        "expression: !m_StreamSender");
    // A second onConnect() for an id that is still connected aborts, whereas a second
    // onDisconnect() is merely logged.
    EXPECT_DEATH(
        {
            logToStderr();
            TestServer server(tickInterface());
            server.onConnect(2);
            server.onConnect(2);
        },
        "expression: it == m_Clients.end\\(\\)");
    // Index 1 is past the end of the echo request's parameters, and the list checks the index
    // itself instead of reading beyond its data.
    EXPECT_DEATH(
        {
            logToStderr();
            const RequestDescription& echo = *tickInterface().findRequest(kEcho);
            (void)echo.parameters[1];
        },
        "expression: i < m_DataDescription->size\\(\\)");
}

}  // namespace qel::test::ipc
