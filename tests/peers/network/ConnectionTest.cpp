// What a connection of a network output carries when its peer comes late or goes wrong: every
// record the queue kept while nobody listened, however many the queue holds; a report that
// counts exactly the kept records that follow it and the ones lost before; and a collector that
// stalls and then resets the connection, which loses only what the output counts as lost.
#include <gtest/gtest.h>

#include <stdio.h>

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

enum class Output { Server, Client, IpcClient };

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

// The number in "<prefix><n>"; -1 for other messages.
long numberAfter(const dlt::Message& m, const std::string& prefix) {
    const std::string text = m.text();
    if (m.ctid == "CTXT" || text.compare(0, prefix.size(), prefix) != 0)
        return -1;
    return std::stol(text.substr(prefix.size()));
}

class NetworkConnection : public ::testing::Test {
protected:
    void create(unsigned int capacity, const std::vector<std::string>& contexts) {
        ASSERT_TRUE(Logger::create("NCAP", "connections", "NCE1", &contexts, 0xC00, 1024, capacity,
                                   true, false));
    }
    void TearDown() override { Logger::reset(false); }

    MainSection m_Main;
};

struct Kept {
    Output output;
    unsigned int capacity;
};

void PrintTo(const Kept& k, std::ostream* out) {
    *out << nameOf(k.output) << " with a queue of " << k.capacity;
}

class KeptRecords : public NetworkConnection, public ::testing::WithParamInterface<Kept> {};

// More records than the output's adapter takes at once (5000) were kept: the connection gets
// them all. (While they are on their way, a record another thread writes may find the adapter
// full; that one is refused and counted.)
TEST_P(KeptRecords, AllArriveOnceTheCollectorComes) {
    const Kept k = GetParam();
    create(k.capacity, kQuietLibrary);
    const unsigned short port = qel::test::freeLoopbackPort();
    ASSERT_NE(port, 0);
    ASSERT_TRUE(startClientOutput(k.output, port));
    ASSERT_TRUE(Logger::finishInit());
    ContextStandard context("net::Kept", 0xC1F, nullptr);
    // Up to a full queue (the start-up replay and the context's announcement take their
    // places), nothing is lost.
    unsigned int records = 0;
    while (Logger::getLogQueueSize() < k.capacity)
        context.warn("kept %u", records++);
    EXPECT_GT(records, 5000U);
    EXPECT_EQ(Logger::getLostMessages(), 0U);

    LoopbackPeer collector;
    ASSERT_TRUE(collector.listen(port));
    ASSERT_TRUE(eventually(delivered));
    ASSERT_EQ(collector.connections(), 1U);
    bool complete = false;
    const auto all = split(k.output, collector.bytes(0), &complete);
    EXPECT_TRUE(complete);
    EXPECT_EQ(textsStartingWith(all, "kept "), numbered("kept ", 0, records));
}

INSTANTIATE_TEST_SUITE_P(Outputs, KeptRecords,
                         ::testing::Values(Kept{Output::Client, 6000}, Kept{Output::Client, 10000},
                                           Kept{Output::IpcClient, 6000},
                                           Kept{Output::IpcClient, 10000}),
                         [](const auto& info) {
                             return std::string(nameOf(info.param.output)) +
                                    std::to_string(info.param.capacity);
                         });

class FirstReport : public NetworkConnection, public ::testing::WithParamInterface<Output> {};

// A queue of 30 that got 100 records and the context's announcement while nobody listened
// (after what the start-up replay put into it): the first peer's stream begins with the report,
// which counts the 30 kept records that follow it and every piece the queue dropped, as
// getLostMessages() does.
TEST_P(FirstReport, CountsExactlyWhatFollowsItAndWhatWasLost) {
    const Output output = GetParam();
    create(30, kQuietLibrary);
    LoopbackPeer peer;
    unsigned short port = 0;
    if (output == Output::Server) {
        port = startServerOnFreePort();
    } else {
        port = qel::test::freeLoopbackPort();
        ASSERT_TRUE(startClientOutput(output, port));
    }
    ASSERT_NE(port, 0);
    ASSERT_TRUE(Logger::finishInit());
    ContextStandard context("net::Report", 0xC1F, nullptr);
    for (unsigned int i = 0; i < 100; ++i)
        context.warn("kept %u", i);
    EXPECT_FALSE(Logger::isConnected());

    if (output == Output::Server)
        ASSERT_EQ(peer.connect(port), 0);
    else
        ASSERT_TRUE(peer.listen(port));
    ASSERT_TRUE(eventually(delivered));
    context.warn("live");
    ASSERT_TRUE(peer.waitFor([output](const LoopbackPeer& p) {
        return p.connections() == 1 && hasText(split(output, p.bytes(0), nullptr), "live");
    }));
    const unsigned int lost = Logger::getLostMessages();

    const auto all = split(output, peer.bytes(0), nullptr);
    const auto reports = queueReports(all);
    ASSERT_EQ(reports.size(), 1U);
    unsigned int saved = 0;
    unsigned int dropped = 0;
    ASSERT_EQ(sscanf(reports[0].c_str(), "Queue saved:%u lost:%u", &saved, &dropped), 2);
    EXPECT_EQ(saved, 30U);
    // At least 70 of the test's own records did not fit.
    EXPECT_GE(dropped, 70U);
    EXPECT_EQ(lost, dropped);
    // What follows the report up to the live record is what it counts: the newest pieces, the
    // kept records oldest first (the worker's start record may be among them, written while the
    // test wrote).
    const long report = indexOf(all, reports[0]);
    const long live = indexOf(all, "live");
    ASSERT_LT(report, live);
    EXPECT_EQ(live - report - 1, static_cast<long>(saved));
    std::vector<long> kept;
    for (long i = report + 1; i < live; ++i)
        if (numberAfter(all[static_cast<size_t>(i)], "kept ") >= 0)
            kept.push_back(numberAfter(all[static_cast<size_t>(i)], "kept "));
    ASSERT_GE(kept.size() + 1, saved);
    for (size_t i = 0; i < kept.size(); ++i)
        EXPECT_EQ(kept[i], static_cast<long>(100 - kept.size() + i));
}

INSTANTIATE_TEST_SUITE_P(Outputs, FirstReport,
                         ::testing::Values(Output::Server, Output::Client, Output::IpcClient),
                         [](const auto& info) { return nameOf(info.param); });

class StalledCollector : public NetworkConnection, public ::testing::WithParamInterface<Output> {};

// The collector stops reading until the output can send nothing more, then resets the
// connection, losing what its socket held (the test looks at it first) and what the output had
// sent that it never acknowledged. The output reconnects; every record arrived, complete, or is
// counted as lost.
TEST_P(StalledCollector, ThatResetsLosesOnlyWhatIsCounted) {
    const Output output = GetParam();
    create(1000, kQuietLibrary);
    LoopbackPeer::Options options;
    options.receiveBuffer = 4096;
    LoopbackPeer collector(options);
    ASSERT_TRUE(collector.listen());
    ASSERT_TRUE(startClientOutput(output, collector.port()));
    ASSERT_TRUE(Logger::finishInit());
    ASSERT_TRUE(collector.waitFor([](const LoopbackPeer& p) { return p.connections() == 1; }));
    collector.setReading(0, false);
    ASSERT_TRUE(eventually([] { return Logger::isConnected(); }));

    ContextStandard context("net::Stalled", 0xC1F, nullptr);
    constexpr unsigned int kRecords = 3000;
    for (unsigned int i = 0; i < kRecords; ++i)
        context.warn("seq %u", i);
    ASSERT_TRUE(eventually([&] { return collector.stallsSender(0); }));
    EXPECT_GT(Logger::getPendingMessages(), 0U);
    collector.close(0, true);
    ASSERT_TRUE(eventually([] { return !Logger::isConnected(); }));
    ASSERT_TRUE(collector.waitFor([](const LoopbackPeer& p) { return p.connections() == 2; }));
    ASSERT_TRUE(eventually(delivered));
    const unsigned int lost = Logger::getLostMessages();

    // The first connection as far as its socket got: read, then held when it was reset. A
    // message cut there never arrived.
    const auto first = split(output, collector.bytes(0) + collector.heldAtReset(0), nullptr);
    bool complete = false;
    const auto second = split(output, collector.bytes(1), &complete);
    EXPECT_TRUE(complete);
    long previous = -1;
    unsigned long arrived = 0;
    for (const auto* connection : {&first, &second}) {
        for (const auto& m : *connection) {
            const long seq = numberAfter(m, "seq ");
            if (seq < 0)
                continue;
            EXPECT_GT(seq, previous) << "twice or out of order";
            previous = seq;
            ++arrived;
        }
    }
    EXPECT_GT(arrived, 0U);
    EXPECT_LT(arrived, kRecords);
    EXPECT_EQ(kRecords - arrived, lost);
    RecordProperty("lost", static_cast<int>(lost));
}

INSTANTIATE_TEST_SUITE_P(Outputs, StalledCollector,
                         ::testing::Values(Output::Client, Output::IpcClient),
                         [](const auto& info) { return nameOf(info.param); });

}  // namespace
