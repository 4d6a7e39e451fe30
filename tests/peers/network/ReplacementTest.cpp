// A network output replaced while four threads log into it: whatever it still held for its peer
// either reaches the peer or is counted in getLostMessages(), which stays exact after the output
// is gone; a peer that reads gets every connection ending after a whole message, however often
// the output is replaced.
#include <gtest/gtest.h>

#include <mutex>
#include <ostream>
#include <string>
#include <vector>

#include <qel/base/log/Context.h>
#include <qel/base/log/Logger.h>

#include "NetworkPeers.h"
#include "support/LoopbackPeer.h"

namespace {

using namespace qel::test::net;
using qel::base::log::ContextStandard;
using qel::base::log::Logger;
using qel::test::LoopbackPeer;
namespace dlt = qel::test::dlt;

// The library's own records stay out of these streams, all but the queue's report.
const std::vector<std::string> kQuietLibrary = {"qel::.* 0",
                                                "qel::base::log::LogContentQueue 0xC1F"};

std::mutex g_CallbackMutex;
std::string g_CallbackBytes;
void keepBytes(const char* data, size_t length) {
    std::lock_guard<std::mutex> lock(g_CallbackMutex);
    g_CallbackBytes.append(data, length);
}
std::string callbackBytes() {
    std::lock_guard<std::mutex> lock(g_CallbackMutex);
    return g_CallbackBytes;
}

enum class Output { Server, Client, IpcClient };

struct Case {
    Output output;
    // The peer stops reading before the replacement, so that the output holds what it cannot
    // deliver.
    bool stalled;
};

const char* nameOf(Output output) {
    switch (output) {
        case Output::Server:
            return "Server";
        case Output::Client:
            return "Client";
        default:
            return "IpcClient";
    }
}

void PrintTo(const Case& c, std::ostream* out) {
    *out << nameOf(c.output) << (c.stalled ? " with a stalled peer" : " with a reading peer");
}

// Starts the output towards (or for) `peer` and waits until it is connected.
void startOutput(Output output, LoopbackPeer& peer) {
    if (output == Output::Server) {
        const unsigned short port = startServerOnFreePort();
        ASSERT_NE(port, 0);
        ASSERT_EQ(peer.connect(port), 0);
    } else {
        ASSERT_TRUE(peer.listen());
        ASSERT_TRUE(output == Output::Client ? Logger::startClient("127.0.0.1", peer.port(), false)
                                             : Logger::startIPCClient("127.0.0.1", peer.port()));
        ASSERT_TRUE(peer.waitFor([](const LoopbackPeer& p) { return p.connections() == 1; }));
    }
    ASSERT_TRUE(eventually([] { return Logger::isConnected(); }));
}

class NetworkOutputReplacement : public ::testing::TestWithParam<Case> {
protected:
    void SetUp() override {
        {
            std::lock_guard<std::mutex> lock(g_CallbackMutex);
            g_CallbackBytes.clear();
        }
        ASSERT_TRUE(Logger::create("RPAP", "replacement", "RPE1", &kQuietLibrary, 0xC00, 1024, 1000,
                                   true, false));
        ASSERT_TRUE(Logger::startCallback(&keepBytes));
        ASSERT_TRUE(Logger::finishInit());
    }
    void TearDown() override { Logger::reset(false); }

    MainSection m_Main;
};

TEST_P(NetworkOutputReplacement, ReplacedOutputDeliversWhatItHeldAndCountsTheRest) {
    const Case c = GetParam();
    ContextStandard context("net::Replaced", 0xC1F, nullptr);
    // Announced into the callback output, so that only the writers' records go elsewhere.
    context.warn("hello");
    // A small window keeps a write in progress most of the time, also while the peer reads.
    LoopbackPeer::Options options;
    options.receiveBuffer = 4096;
    LoopbackPeer peer(options);
    startOutput(c.output, peer);
    if (c.stalled)
        peer.setReading(0, false);

    RacingWriters writers(context);
    if (c.stalled) {
        // Nothing moves any more and the output holds messages the peer has not taken.
        ASSERT_TRUE(eventually([&] {
            return peer.stallsSender(0) && Logger::getPendingMessages() > 0 &&
                   writers.written() > 10000;
        }));
    } else {
        ASSERT_TRUE(peer.waitFor([](const LoopbackPeer& p) { return p.byteCount(0) > 200000; }));
    }
    ASSERT_TRUE(Logger::startCallback(&keepBytes));
    ASSERT_TRUE(writers.writeMore(2000));
    writers.stop();
    if (c.stalled)
        peer.setReading(0, true);
    // The replaced output ends its connection once it is done with it.
    ASSERT_TRUE(peer.waitFor([](const LoopbackPeer& p) { return p.ended(0); }));
    const unsigned long written = writers.written();
    const unsigned int lost = Logger::getLostMessages();

    bool complete = false;
    const std::string bytes = peer.bytes(0);
    const auto atPeer = c.output == Output::IpcClient ? splitIpcStream(bytes, &complete)
                                                      : splitStream(bytes, &complete);
    bool callbackComplete = false;
    const auto atCallback = splitStream(callbackBytes(), &callbackComplete);
    EXPECT_TRUE(callbackComplete);
    if (!c.stalled) {
        EXPECT_TRUE(complete) << "the connection ended inside a message, " << bytes.size()
                              << " bytes";
    }
    // Each writer's records, in order and none twice: first what the peer got, then what the
    // output that took over got.
    std::vector<long> last(RacingWriters::kWriters, -1);
    const unsigned long toPeer = RacingWriters::expectInOrder(atPeer, last);
    const unsigned long toCallback = RacingWriters::expectInOrder(atCallback, last);
    EXPECT_GT(toPeer, 0U);
    const unsigned long delivered = toPeer + toCallback;
    ASSERT_LE(delivered, written);
    RecordProperty("written", static_cast<int>(written));
    RecordProperty("lost", static_cast<int>(lost));
    if (c.output == Output::Server && c.stalled) {
        // Messages the server adapter had started to write when it stopped may still reach the
        // viewer; none is lost without being counted.
        EXPECT_LE(written - delivered, lost);
    } else {
        EXPECT_EQ(written - delivered, lost);
    }
}

INSTANTIATE_TEST_SUITE_P(Outputs, NetworkOutputReplacement,
                         ::testing::Values(Case{Output::Server, false}, Case{Output::Server, true},
                                           Case{Output::Client, false}, Case{Output::Client, true},
                                           Case{Output::IpcClient, false},
                                           Case{Output::IpcClient, true}),
                         [](const auto& info) {
                             return std::string(nameOf(info.param.output)) +
                                    (info.param.stalled ? "StalledPeer" : "ReadingPeer");
                         });

// One client output after the other towards the same collector, each replaced while its
// writes wait for room: the collector stalls until the output cannot send any more, then reads
// again (slower than the output could write) just as the output is replaced. It can read every
// connection from its first byte to its last without ever having to find the start of a message.
class ClientOutputReplacements : public NetworkOutputReplacement {};

TEST_P(ClientOutputReplacements, EveryConnectionEndsAfterAWholeMessage) {
    const Output output = GetParam().output;
    ContextStandard context("net::Replacements", 0xC1F, nullptr);
    context.warn("hello");
    LoopbackPeer::Options options;
    options.receiveBuffer = 65536;
    options.stalled = true;
    options.readChunk = 65536;
    options.readPause = std::chrono::microseconds(250);
    LoopbackPeer collector(options);
    ASSERT_TRUE(collector.listen());
    RacingWriters writers(context);
    constexpr size_t kReplacements = 8;
    auto start = [&] {
        return output == Output::Client ? Logger::startClient("127.0.0.1", collector.port(), false)
                                        : Logger::startIPCClient("127.0.0.1", collector.port());
    };
    ASSERT_TRUE(start());
    for (size_t i = 0; i < kReplacements; ++i) {
        SCOPED_TRACE("connection " + std::to_string(i));
        ASSERT_TRUE(collector.waitFor([i](const LoopbackPeer& p) { return p.connections() > i; }));
        ASSERT_TRUE(eventually([&] { return collector.stallsSender(i); }));
        collector.setReading(i, true);
        if (i + 1 < kReplacements)
            ASSERT_TRUE(start());
        else
            ASSERT_TRUE(Logger::startCallback(&keepBytes));
    }
    writers.stop();
    ASSERT_TRUE(collector.waitFor([](const LoopbackPeer& p) {
        for (size_t i = 0; i < p.connections(); ++i)
            if (!p.ended(i))
                return false;
        return true;
    }));
    ASSERT_EQ(collector.connections(), kReplacements);
    std::vector<long> last(RacingWriters::kWriters, -1);
    for (size_t i = 0; i < kReplacements; ++i) {
        SCOPED_TRACE("connection " + std::to_string(i));
        bool complete = false;
        const std::string bytes = collector.bytes(i);
        const auto all = output == Output::IpcClient ? splitIpcStream(bytes, &complete)
                                                     : splitStream(bytes, &complete);
        EXPECT_TRUE(complete) << bytes.size() << " bytes";
        EXPECT_GT(RacingWriters::expectInOrder(all, last), 0U);
    }
}

INSTANTIATE_TEST_SUITE_P(Outputs, ClientOutputReplacements,
                         ::testing::Values(Case{Output::Client, false},
                                           Case{Output::IpcClient, false}),
                         [](const auto& info) { return nameOf(info.param.output); });

}  // namespace
