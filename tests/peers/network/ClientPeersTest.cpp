// The client output against a collector that comes and goes: the tests' own TCP collector
// (qel_test_collector), which stores every connection's bytes as they are read. Every stream is
// split by the test: a collector, like a DLT viewer, never resynchronises on TCP, so a stream
// that starts or continues inside a message is lost to it.
#include <gtest/gtest.h>

#include <atomic>
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <qel/base/log/Context.h>
#include <qel/base/log/Logger.h>

#include "NetworkPeers.h"

namespace {

using namespace qel::test::net;
using qel::base::log::ContextStandard;
using qel::base::log::Logger;
using qel::test::readFile;
using qel::test::TempDir;
namespace dlt = qel::test::dlt;

constexpr const char* kApplication = "NCAP";
constexpr const char* kEcu = "NCE1";
constexpr unsigned int kContextMask = 0xC1F;

struct QueueReport {
    bool found = false;
    unsigned int saved = 0;
    unsigned int lost = 0;
};

// "Queue saved:%u lost:%u" of the content queue (not the startup logger's replay report).
QueueReport queueReport(const dlt::Message& m) {
    QueueReport r;
    const std::string text = m.text();
    r.found = m.ctid != "CTXT" && text.find("(startup)") == std::string::npos &&
              sscanf(text.c_str(), "Queue saved:%u lost:%u", &r.saved, &r.lost) == 2;
    return r;
}

// The number in "<prefix><n>"; -1 for other texts.
long numberAfter(const dlt::Message& m, const std::string& prefix) {
    const std::string text = m.text();
    if (m.ctid == "CTXT" || text.compare(0, prefix.size(), prefix) != 0)
        return -1;
    return std::stol(text.substr(prefix.size()));
}

bool delivered() {
    return Logger::isConnected() && Logger::getLogQueueSize() == 0 &&
           Logger::getPendingMessages() == 0;
}

class SocketClientPeers : public ::testing::Test {
protected:
    void start(unsigned int capacity) {
        m_Port = qel::test::freeLoopbackPort();
        ASSERT_NE(m_Port, 0);
        ASSERT_TRUE(Logger::create(kApplication, "client peers", kEcu, nullptr, 0xC00, 1024,
                                   capacity, true, false));
        ASSERT_TRUE(Logger::startClient("127.0.0.1", m_Port, false));
        ASSERT_TRUE(Logger::finishInit());
    }
    void TearDown() override { Logger::reset(false); }

    TempDir m_Dir{"qel-net-client"};
    unsigned short m_Port = 0;
};

// Capacity of the queue and records written while nobody listens.
struct Outage {
    unsigned int capacity;
    unsigned int records;
};

void PrintTo(const Outage& outage, std::ostream* out) {
    *out << outage.records << " records into a queue of " << outage.capacity;
}

class SocketClientOutage : public SocketClientPeers,
                           public ::testing::WithParamInterface<Outage> {};

TEST_P(SocketClientOutage, RecordsWrittenWhileTheCollectorIsDownArriveAfterTheQueueReport) {
    const Outage outage = GetParam();
    start(outage.capacity);
    ContextStandard context("net::Outage", kContextMask, nullptr);
    for (unsigned int i = 0; i < outage.records; ++i)
        context.warn("down %u", i);
    EXPECT_FALSE(Logger::isConnected());
    // At least one attempt fails meanwhile.
    std::this_thread::sleep_for(1200ms);

    Collector collector(m_Dir);
    ASSERT_TRUE(collector.start(m_Port));
    ASSERT_TRUE(eventually(delivered));
    for (unsigned int i = 0; i < 20; ++i)
        context.warn("up %u", i);
    ASSERT_TRUE(eventually(delivered));
    const unsigned int lost = Logger::getLostMessages();
    EXPECT_EQ(collector.stop(), 0);

    const auto connections = collector.connections();
    ASSERT_EQ(connections.size(), 1U);
    bool complete = false;
    const auto all = splitStream(connections[0], &complete);
    EXPECT_TRUE(complete);
    ASSERT_FALSE(all.empty());
    for (size_t i = 0; i < all.size(); ++i) {
        EXPECT_EQ(all[i].mcnt, static_cast<uint8_t>(i)) << i;
        EXPECT_EQ(all[i].ecu, kEcu);
        EXPECT_EQ(all[i].apid, kApplication);
    }

    // The report comes first and counts what follows it up to the records written after the
    // connection, and what the full queue dropped.
    const QueueReport report = queueReport(all[0]);
    ASSERT_TRUE(report.found) << all[0].text();
    const long firstUp = indexOf(all, "up 0");
    ASSERT_GT(firstUp, 0);
    EXPECT_EQ(report.saved, static_cast<unsigned long>(firstUp) - 1);
    EXPECT_EQ(report.lost, lost);
    EXPECT_LE(report.saved, outage.capacity);
    // What was kept is the newest of what was written, oldest first.
    std::vector<long> downs;
    for (const auto& m : all)
        if (numberAfter(m, "down ") >= 0)
            downs.push_back(numberAfter(m, "down "));
    ASSERT_FALSE(downs.empty());
    EXPECT_EQ(downs.back(), static_cast<long>(outage.records) - 1);
    for (size_t i = 1; i < downs.size(); ++i)
        EXPECT_EQ(downs[i], downs[i - 1] + 1);
    if (report.lost == 0) {
        EXPECT_EQ(downs.size(), outage.records);
    } else {
        EXPECT_EQ(report.saved, outage.capacity);
    }
    EXPECT_EQ(textsStartingWith(all, "up "), numbered("up ", 0, 20));
}

INSTANTIATE_TEST_SUITE_P(Capacities, SocketClientOutage,
                         ::testing::Values(Outage{1000, 200}, Outage{30, 200}),
                         [](const auto& info) {
                             return info.param.capacity > info.param.records ? "QueueHoldsAll"
                                                                             : "QueueOverflows";
                         });

// A collector that is killed (and so loses what its socket had not handed it yet) and started
// again, many times, while a thread logs without pause: every connection carries whole
// messages from its first byte, nothing arrives twice or out of order, and what is missing is
// only what the library counted plus what the killed collector's socket held.
TEST_F(SocketClientPeers,
       CollectorKilledAndRestartedManyTimesCutsNothingAndLosesOnlyWhatIsCounted) {
    constexpr unsigned int kCapacity = 500;
    start(kCapacity);
    Collector collector(m_Dir);
    ASSERT_TRUE(collector.start(m_Port));
    ASSERT_TRUE(eventually(delivered));

    ContextStandard context("net::Restarts", kContextMask, nullptr);
    std::atomic<bool> stop{false};
    std::atomic<unsigned int> written{0};
    std::thread writer([&] {
        for (unsigned int seq = 0; !stop.load(); ++seq) {
            context.warn("seq %u", seq);
            written.store(seq + 1);
            std::this_thread::sleep_for(50us);
        }
    });
    std::mt19937 random(12);
    constexpr int kKills = 12;
    for (int kill = 0; kill < kKills; ++kill) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50 + random() % 300));
        collector.kill();
        ASSERT_TRUE(eventually([] { return !Logger::isConnected(); }));
        std::this_thread::sleep_for(std::chrono::milliseconds(random() % 1500));
        ASSERT_TRUE(collector.start(m_Port)) << readFile(collector.log());
        ASSERT_TRUE(eventually([] { return Logger::isConnected(); }));
    }
    std::this_thread::sleep_for(300ms);
    stop.store(true);
    writer.join();
    ASSERT_TRUE(eventually(delivered, 15s));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(collector.stop(), 0);
    const unsigned int counted = Logger::getLostMessages();

    const auto connections = collector.connections();
    ASSERT_GE(connections.size(), static_cast<size_t>(kKills) + 1);
    long previous = -1;
    unsigned long received = 0;
    unsigned long reportedLost = 0;
    unsigned int cut = 0;
    for (size_t c = 0; c < connections.size(); ++c) {
        SCOPED_TRACE("connection " + std::to_string(c));
        bool complete = false;
        const auto all = splitStream(connections[c], &complete);
        if (!complete) {
            // Only a killed collector's connection may end inside a message, the rest of which
            // died in its socket; the bytes left are the start of one message, never junk.
            size_t used = 0;
            for (const auto& m : all)
                used += m.size;
            const std::string rest = connections[c].substr(used);
            const size_t claimed = rest.size() >= 4 ? (static_cast<unsigned char>(rest[2]) << 8 |
                                                       static_cast<unsigned char>(rest[3]))
                                                    : 0;
            EXPECT_TRUE(rest.size() < 4 || claimed > rest.size())
                << rest.size() << " bytes after the last message are not a message's start";
            EXPECT_LT(c + 1, connections.size()) << "the last connection ended in a message";
            ++cut;
        }
        if (all.empty())
            continue;
        // Every connection begins with the queue's report, then what it kept.
        const QueueReport report = queueReport(all[0]);
        EXPECT_TRUE(report.found) << "first: " << all[0].text();
        reportedLost += report.lost;
        // Within a connection the counter runs on without a gap and no record is lost.
        long inConnection = -1;
        for (size_t i = 0; i < all.size(); ++i) {
            if (i > 0) {
                EXPECT_EQ(all[i].mcnt, static_cast<uint8_t>(all[i - 1].mcnt + 1)) << i;
            }
            const long seq = numberAfter(all[i], "seq ");
            if (seq < 0)
                continue;
            ++received;
            EXPECT_GT(seq, previous) << "arrived twice or out of order";
            if (inConnection >= 0) {
                EXPECT_EQ(seq, inConnection + 1) << "lost while connected";
            }
            inConnection = previous = seq;
        }
    }
    EXPECT_EQ(previous + 1, static_cast<long>(written.load())) << "the last record is missing";
    const unsigned long missing = written.load() - received;
    EXPECT_LE(reportedLost, counted);
    // A killed collector takes with it what its socket held; its receive buffer and our send
    // buffer hold at most this many of these records each time.
    const unsigned long perKill = (1UL << 20) / 60;
    EXPECT_LE(missing, counted + kKills * perKill);
    RecordProperty("written", static_cast<int>(written.load()));
    RecordProperty("missing", static_cast<int>(missing));
    RecordProperty("counted_lost", static_cast<int>(counted));
    RecordProperty("cut_at_kill", static_cast<int>(cut));
    printf(
        "written %u, missing %lu, counted as lost %u (reported by the queue %lu), %u "
        "connections ended inside a message when killed\n",
        written.load(), missing, counted, reportedLost, cut);
}

// Threads that log flat out while the collector comes and goes: whatever the adapter has to drop
// while it catches up, each connection begins with the queue's report, and every thread's
// records arrive in the order the thread wrote them, none twice, across all connections.
TEST_F(SocketClientPeers, ReconnectionsUnderRacingWritersKeepEachThreadsOrder) {
    start(2000);
    Collector collector(m_Dir);
    ASSERT_TRUE(collector.start(m_Port));
    ASSERT_TRUE(eventually(delivered));

    ContextStandard context("net::Racing", kContextMask, nullptr);
    RacingWriters writers(context);
    for (int kill = 0; kill < 6; ++kill) {
        std::this_thread::sleep_for(200ms);
        collector.kill();
        ASSERT_TRUE(eventually([] { return !Logger::isConnected(); }));
        ASSERT_TRUE(collector.start(m_Port)) << readFile(collector.log());
        ASSERT_TRUE(eventually([] { return Logger::isConnected(); }));
    }
    std::this_thread::sleep_for(200ms);
    writers.stop();
    ASSERT_TRUE(eventually(delivered, 15s));
    EXPECT_EQ(collector.stop(), 0);

    std::vector<long> last(RacingWriters::kWriters, -1);
    unsigned long seen = 0;
    const auto connections = collector.connections();
    ASSERT_GE(connections.size(), 7U);
    for (size_t c = 0; c < connections.size(); ++c) {
        SCOPED_TRACE("connection " + std::to_string(c));
        const auto all = splitStream(connections[c]);
        if (all.empty())
            continue;
        EXPECT_TRUE(queueReport(all[0]).found) << "first: " << all[0].text();
        seen += RacingWriters::expectInOrder(all, last);
    }
    EXPECT_GT(seen, 0U);
}

}  // namespace
