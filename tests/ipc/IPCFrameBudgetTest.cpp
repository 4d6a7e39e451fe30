// The memory that the frames of all clients of one server may hold together: within the bound
// every frame arrives; beyond it buffers kept between frames are given back first, then the
// frames that hold the most are dropped, counted and reported, their remaining bytes passed
// over and their requests answered with REQUEST_FAILED, and the connection goes on.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/make_shared.hpp>

#include <qel/base/ipc/IPCDescription.h>
#include <qel/base/ipc/IPCStreamServer.h>

#include "ipc/FrameBudget.h"
#include "support/IPCFixture.h"
#include "support/IPCLogTestSupport.h"
#include "support/IPCTestSupport.h"

namespace qel::test::ipc {

using base::ipc::FrameBudget;
using base::log::EMessageLogInfo;

namespace {

// The id that request() puts in its frames; failures() expects the answers to carry it back, so
// sequences tell the requests apart.
constexpr uint32_t kRequest = 1;

// Takes every request whose byte block it can read, and keeps (client, sequence, size).
class CollectingServer : public base::ipc::IPCStreamServer {
public:
    CollectingServer() : IPCStreamServer(interface(), typeid(CollectingServer)) {}
    ~CollectingServer() = default;

    // A request is recorded only once its byte block has been read, so an entry in `taken` stands
    // for a frame that arrived whole, in order of completion across the clients.
    bool onRequest(int clientId, IPCDecoder& decoder) override {
        std::vector<char> bytes;
        if (!decoder.readBytes(bytes))
            return false;
        taken.push_back({clientId, decoder.packet().sequence(), bytes.size()});
        return true;
    }
    void onAttached(int, IPCDecoder&) override {}

    struct Taken {
        int client;
        uint32_t sequence;
        size_t size;
        bool operator==(const Taken& o) const {
            return client == o.client && sequence == o.sequence && size == o.size;
        }
    };
    std::vector<Taken> taken;

private:
    // Static because the constructor calls it to build the base class, before any member exists;
    // the local static keeps the description valid beyond any one server.
    static const base::ipc::IPCDescription& interface() {
        static const base::ipc::IPCDescription description;
        return description;
    }
};

// Lets a failed comparison of `taken` print readable entries: client 2, sequence 4, 10 bytes shows
// as 2/4/10.
std::ostream& operator<<(std::ostream& out, const CollectingServer::Taken& t) {
    return out << t.client << "/" << t.sequence << "/" << t.size;
}

std::string request(uint32_t sequence, size_t size) {
    IPCEncoder encoder(kRequest, IPC::Packet::REQUEST, sequence);
    // The fill letter follows the sequence, so sequence 1 is filled with 'b' and sequence 26 with
    // 'a' again.
    const std::string bytes(size, static_cast<char>('a' + sequence % 26));
    encoder.addBytes(bytes.data(), bytes.size());
    return frameOf(encoder);
}

// The first `payload` payload bytes of a request of `size` bytes, and the rest of it.
std::pair<std::string, std::string> split(const std::string& frame, size_t size, size_t payload) {
    // Counts back from the end, where the payload lies, so the header's length need not be known.
    // With size 50000 and payload 25000, the first part is the header plus 25000 bytes and the
    // second the last 25000. `payload` must not exceed `size`, or substr would throw.
    const size_t at = frame.size() - size + payload;
    return {frame.substr(0, at), frame.substr(at)};
}

class Budget : public IPCFixture {
protected:
    // A server made under the setting, with clients 1 to `clients` connected.
    void makeServer(const std::string& limit, int clients) {
        // The setting exists only until this method returns, so the server has to be constructed
        // while `main` is in scope.
        ScopedMainSection main("ipc_buffer_total=" + limit + "\n");
        // A repeated call replaces the previous server, so `taken` and the budget's counts start
        // afresh.
        server = std::make_unique<CollectingServer>();
        sender = boost::make_shared<MemoryServerSender>();
        server->setStreamSender(sender);
        for (int c = 1; c <= clients; ++c)
            server->onConnect(c);
    }
    // Each delivery also checks that the budget is back within its limit once onReceive returns.
    // This method hides the free feed(), which is why failures() names that one in full.
    void feed(int client, const std::string& bytes) {
        server->onReceive(client, bytes.data(), bytes.size());
        const FrameBudget& budget = server->frameBudget();
        EXPECT_LE(budget.held(), budget.limit()) << "after " << bytes.size() << " for " << client;
    }
    // The REQUEST_FAILED answers a client got, by sequence.
    std::vector<uint32_t> failures(int client) {
        RecordingHandler answers;
        // The recorder goes in as the second handler, the one that gets answers; the checks below
        // also fail if the server sent the client anything but REQUEST_FAILED.
        IPCDecoder decoder(nullptr, &answers);
        qel::test::ipc::feed(decoder, sender->take(client));
        std::vector<uint32_t> out;
        for (const auto& d : answers.dispatches) {
            EXPECT_EQ(d.slot, "onRequestFailed");
            EXPECT_EQ(d.packet.id(), kRequest);
            out.push_back(d.packet.sequence());
        }
        return out;
    }
    std::vector<std::string> budgetWarnings() const {
        return textsOf("CollectingServer::IPCStreamServer", EMessageLogInfo::WARN);
    }

    std::unique_ptr<CollectingServer> server;
    boost::shared_ptr<MemoryServerSender> sender;
};

}  // namespace

TEST_F(Budget, LimitComesFromTheMainSectionWhenTheServerIsMade) {
    // An empty, zero or non-numeric setting falls back to 64 MiB; no clients are needed, as the
    // limit is fixed at construction.
    const struct {
        const char* text;
        size_t limit;
    } cases[] = {
        {"100000", 100000},
        {"", 64 * 1024 * 1024},
        {"0", 64 * 1024 * 1024},
        {"lots", 64 * 1024 * 1024},
    };
    for (const auto& c : cases) {
        makeServer(c.text, 0);
        EXPECT_EQ(server->frameBudget().limit(), c.limit) << c.text;
    }
}

TEST_F(Budget, FramesOfManyClientsWithinTheBoundArriveAndTheirMemoryGoesWithThem) {
    makeServer("262144", 4);
    std::vector<std::string> rest;
    for (int c = 1; c <= 4; ++c) {
        // Half of each 50000-byte payload is sent first, so four unfinished frames are held at
        // once: at least 100000 bytes, and at most 200000 payload bytes in the end, under the
        // bound of 262144.
        auto [first, second] = split(request(c, 50000), 50000, 25000);
        feed(c, first);
        rest.push_back(second);
    }
    EXPECT_GE(server->frameBudget().held(), 4 * 25000U);
    for (int c = 1; c <= 4; ++c)
        feed(c, rest[static_cast<size_t>(c - 1)]);
    EXPECT_EQ(server->taken.size(), 4U);
    EXPECT_EQ(server->frameBudget().droppedFrames(), 0U);
    EXPECT_TRUE(budgetWarnings().empty());
    // A decoder stays registered after its frame is finished and leaves the budget only when its
    // client disconnects, so this check must come before the disconnects.
    EXPECT_EQ(server->frameBudget().decoders(), 4U);
    for (int c = 1; c <= 4; ++c)
        server->onDisconnect(c);
    EXPECT_EQ(server->frameBudget().held(), 0U);
    EXPECT_EQ(server->frameBudget().decoders(), 0U);
}

// Two clients, A (1) and B (2), under a bound of 200000 bytes; ipc_max_payload stays 1 MiB.
TEST_F(Budget, BeyondTheBoundTheFrameHoldingMostIsDroppedAndItsRequestAnswered) {
    using Taken = CollectingServer::Taken;
    struct Step {
        int client;
        std::string bytes;
    };
    // Both frames stop 10000 bytes short of their end, so client A still holds an unfinished frame
    // when B's bytes arrive.
    const auto [a160k, a160kRest] = split(request(1, 160000), 160000, 150000);
    const auto [a60k, a60kRest] = split(request(1, 60000), 60000, 50000);
    // In the first case A holds 150000 and B needs 100000, together over 200000, so A's larger
    // frame goes. In the second A holds 50000 against B's 190000, so B's own frame goes and A's
    // can finish. In the third A's 60000 bytes are already taken, so freeing their buffer makes
    // room for 150000 without a drop. In the fourth 250000 exceeds the bound by itself. The small
    // requests that follow dropped frames show that the connection stays in step.
    const struct Case {
        const char* what;
        std::vector<Step> steps;
        std::vector<Taken> taken;
        std::vector<uint32_t> failedA, failedB;
        unsigned long dropped;
    } cases[] = {
        {"the other client's frame holds more",
         {{1, a160k}, {2, request(2, 100000)}, {1, a160kRest + request(3, 100)}},
         {{2, 2, 100000}, {1, 3, 100}},
         {1},
         {},
         1},
        {"the asker's own frame would hold more",
         {{1, a60k}, {2, request(2, 190000) + request(4, 10)}, {1, a60kRest}},
         {{2, 4, 10}, {1, 1, 60000}},
         {},
         {2},
         1},
        {"a buffer kept between frames is given back first",
         {{1, request(1, 60000)}, {2, request(2, 150000)}},
         {{1, 1, 60000}, {2, 2, 150000}},
         {},
         {},
         0},
        {"a frame the whole bound cannot hold is passed over at its header",
         {{1, request(1, 250000) + request(2, 10)}},
         {{1, 2, 10}},
         {1},
         {},
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Cleared per case so that the warning count below matches this case's drops alone.
        recorder->clear();
        makeServer("200000", 2);
        for (const Step& step : c.steps)
            feed(step.client, step.bytes);
        EXPECT_EQ(server->taken, c.taken);
        EXPECT_EQ(failures(1), c.failedA);
        EXPECT_EQ(failures(2), c.failedB);
        EXPECT_EQ(server->frameBudget().droppedFrames(), c.dropped);
        EXPECT_EQ(budgetWarnings().size(), c.dropped);
        // feed() sees the budget only between deliveries; the peak also covers what was held while
        // one was being processed.
        EXPECT_LE(server->frameBudget().peak(), 200000U);
        server->onDisconnect(1);
        server->onDisconnect(2);
        EXPECT_EQ(server->frameBudget().held(), 0U);
    }
    // Checks the warning left by the last case, since the recorder is cleared at the start of each
    // one; the case with the 250000-byte frame therefore has to stay last. "0 of them read" shows
    // that it was dropped at its header.
    EXPECT_EQ(budgetWarnings(),
              std::vector<std::string>{
                  "Client 1: frame of 250000 bytes dropped with 0 of them read, the frames of all "
                  "clients would need more than ipc_buffer_total (200000 bytes) (1 dropped so "
                  "far)"});
}

// Drops are reported at most once a second, each report with the count so far, and the server
// goes on taking what fits.
TEST_F(Budget, ManyDropsCostAFewReports) {
    makeServer("100000", 2);
    // Each 150000-byte frame exceeds the whole bound of 100000, so all 200 are dropped whatever
    // else is held.
    for (uint32_t i = 1; i <= 200; ++i)
        feed(1, request(i, 150000));
    feed(2, request(1, 50000));
    EXPECT_EQ(server->frameBudget().droppedFrames(), 200U);
    // Only the reports are limited: each dropped request still gets its answer.
    EXPECT_EQ(failures(1).size(), 200U);
    EXPECT_EQ(server->taken, (std::vector<CollectingServer::Taken>{{2, 1, 50000}}));
    const auto warnings = budgetWarnings();
    ASSERT_FALSE(warnings.empty());
    // The exact number depends on how long the run takes, so the test asks only for far fewer
    // reports than the 200 drops.
    EXPECT_LT(warnings.size(), 20U);
    EXPECT_NE(warnings[0].find("(1 dropped so far)"), std::string::npos) << warnings[0];
}

}  // namespace qel::test::ipc
