// The server output met by real viewers: Debian's dlt-receive decodes what it serves, companions
// get only what is written after they came, and a dlt-daemon in gateway mode collects it as a
// passive node and forwards it to its own viewer. Every stream is also split by the test itself,
// because dlt-receive is lenient about what it prints.
#include <gtest/gtest.h>

#include <stdio.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <qel/base/log/Context.h>
#include <qel/base/log/Logger.h>

#include "NetworkPeers.h"
#include "support/PrivateDaemon.h"

namespace {

using namespace qel::test::net;
using qel::base::log::ContextStandard;
using qel::base::log::Logger;
using qel::test::PrivateDaemon;
using qel::test::TempDir;
namespace dlt = qel::test::dlt;

constexpr const char* kApplication = "NPAP";
constexpr const char* kEcu = "NPE1";
// All five levels, registered with the output, no console echo.
constexpr unsigned int kContextMask = 0xC1F;
constexpr const char* kCompanionWarning =
    "Connected as companion logger, previous log output done to first logger only";

// The five levels in turn: severity on the wire and dlt-receive's word for it.
struct Level {
    int severity;
    const char* word;
};
constexpr Level kLevels[] = {{1, "fatal"}, {2, "error"}, {3, "warn"}, {5, "debug"}, {6, "verbose"}};

void logAt(ContextStandard& context, unsigned int i, const std::string& text) {
    switch (i % 5) {
        case 0:
            context.fatal("%s", text.c_str());
            break;
        case 1:
            context.error("%s", text.c_str());
            break;
        case 2:
            context.warn("%s", text.c_str());
            break;
        case 3:
            context.debug("%s", text.c_str());
            break;
        default:
            context.verbose("%s", text.c_str());
            break;
    }
}

class SocketServerPeers : public ::testing::Test {
protected:
    void SetUp() override {
        if (!dltReceiveAvailable())
            GTEST_SKIP() << "dlt-receive not installed";
        ASSERT_TRUE(Logger::create(kApplication, "network peers", kEcu, nullptr, 0xC00, 1024,
                                   kQueueCapacity, true, false));
        m_Port = startServerOnFreePort();
        ASSERT_NE(m_Port, 0);
        ASSERT_TRUE(Logger::finishInit());
    }
    void TearDown() override { Logger::reset(false); }

    // Every message of a viewer's stream carries our ECU id and counts on from the stream's
    // first message without a gap: the stream is ours alone, each message framed once.
    static void expectOneUnbrokenStream(const std::vector<dlt::Message>& all) {
        ASSERT_FALSE(all.empty());
        for (size_t i = 0; i < all.size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(all[i].ecu, kEcu);
            EXPECT_EQ(all[i].apid, kApplication);
            EXPECT_EQ(all[i].htyp, 0x15);
            EXPECT_EQ(all[i].mcnt, static_cast<uint8_t>(all[0].mcnt + i));
            EXPECT_TRUE(all[i].argsDecoded);
        }
    }

    static constexpr unsigned int kQueueCapacity = 1000;
    MainSection m_Main;
    TempDir m_Dir{"qel-net-server"};
    unsigned short m_Port = 0;
};

TEST_F(SocketServerPeers, DltReceiveDecodesEveryRecordWithTheKeptOnesFirst) {
    ContextStandard alpha("net::Alpha", kContextMask, nullptr);
    ContextStandard beta("net::Beta", kContextMask, nullptr);
    ContextStandard* contexts[] = {&alpha, &beta};
    constexpr unsigned int kCount = 100;
    for (unsigned int i = 0; i < kCount; ++i)
        logAt(*contexts[i % 2], i, "kept " + std::to_string(i));
    EXPECT_FALSE(Logger::isConnected());
    EXPECT_GE(Logger::getLogQueueSize(), kCount);

    DltReceive viewer(m_Dir, "viewer");
    ASSERT_TRUE(viewer.start(m_Port));
    ASSERT_TRUE(viewer.waitFor([](const auto& m) { return hasText(m, "kept 99"); }));
    ASSERT_TRUE(eventually([] { return Logger::isConnected(); }));
    for (unsigned int i = 0; i < kCount; ++i)
        logAt(*contexts[i % 2], i, "live " + std::to_string(i));
    ASSERT_TRUE(viewer.waitFor([](const auto& m) { return hasText(m, "live 99"); }));
    EXPECT_EQ(Logger::getLostMessages(), 0U);
    viewer.stop();

    bool complete = false;
    const auto all = viewer.messages(&complete);
    EXPECT_TRUE(complete);
    expectOneUnbrokenStream(all);
    EXPECT_EQ(all[0].mcnt, 0);

    // The queue's report, then the kept pieces it counts, oldest first, then the records
    // written while the viewer was there.
    EXPECT_EQ(textsStartingWith(all, "kept "), numbered("kept ", 0, kCount));
    EXPECT_EQ(textsStartingWith(all, "live "), numbered("live ", 0, kCount));
    const auto reports = queueReports(all);
    ASSERT_EQ(reports.size(), 1U);
    const long report = indexOf(all, reports[0]);
    unsigned int saved = 0;
    ASSERT_EQ(sscanf(reports[0].c_str(), "Queue saved:%u lost:0", &saved), 1) << reports[0];
    EXPECT_LT(report, indexOf(all, "kept 0"));
    EXPECT_LE(indexOf(all, "kept 99"), report + static_cast<long>(saved));
    EXPECT_LT(report + static_cast<long>(saved), indexOf(all, "live 0"));

    // Every record decoded by dlt-receive as the test split it: counter, ids, level, text.
    const std::string ids[] = {idOf(all, "net::Alpha"), idOf(all, "net::Beta")};
    ASSERT_EQ(ids[0].size(), 4U);
    ASSERT_EQ(ids[1].size(), 4U);
    const auto lines = viewer.shownLines();
    ASSERT_EQ(lines.size(), all.size());
    for (const char* prefix : {"kept ", "live "}) {
        for (unsigned int i = 0; i < kCount; ++i) {
            const std::string text = prefix + std::to_string(i);
            SCOPED_TRACE(text);
            const long at = indexOf(all, text);
            ASSERT_GE(at, 0);
            const dlt::Message& m = all[static_cast<size_t>(at)];
            EXPECT_EQ(m.level(), kLevels[i % 5].severity);
            EXPECT_EQ(m.ctid, ids[i % 2]);
            EXPECT_EQ(m.args.size(), 3U);
            char counter[8];
            snprintf(counter, sizeof counter, "%03u", static_cast<unsigned int>(m.mcnt));
            const std::string shown = std::string(" ") + counter + " " + kEcu + " " + kApplication +
                                      " " + ids[i % 2] + " log " + kLevels[i % 5].word + " V 3 [" +
                                      text + " ";
            EXPECT_NE(lines[static_cast<size_t>(at)].find(shown), std::string::npos)
                << lines[static_cast<size_t>(at)];
        }
    }
}

TEST_F(SocketServerPeers, CompanionGetsTheWarningAndOnlyLaterRecordsThenTheNextViewerTheKeptOnes) {
    ContextStandard context("net::Companions", kContextMask, nullptr);
    for (unsigned int i = 0; i < 20; ++i)
        context.warn("kept %u", i);

    DltReceive first(m_Dir, "first");
    ASSERT_TRUE(first.start(m_Port));
    ASSERT_TRUE(first.waitFor([](const auto& m) { return hasText(m, "kept 19"); }));
    DltReceive second(m_Dir, "second");
    ASSERT_TRUE(second.start(m_Port));
    ASSERT_TRUE(second.waitFor([](const auto& m) { return hasText(m, kCompanionWarning); }));
    for (unsigned int i = 0; i < 50; ++i)
        context.warn("both %u", i);
    for (DltReceive* viewer : {&first, &second})
        ASSERT_TRUE(viewer->waitFor([](const auto& m) { return hasText(m, "both 49"); }));

    // Both leave; what is written meanwhile is kept for the next viewer.
    first.stop();
    second.stop();
    ASSERT_TRUE(eventually([] { return !Logger::isConnected(); }));
    for (unsigned int i = 0; i < 30; ++i)
        context.warn("after %u", i);
    DltReceive next(m_Dir, "next");
    ASSERT_TRUE(next.start(m_Port));
    ASSERT_TRUE(next.waitFor([](const auto& m) { return !queueReports(m).empty(); }));
    next.stop();
    EXPECT_EQ(Logger::getLostMessages(), 0U);

    bool complete = false;
    const auto one = first.messages(&complete);
    EXPECT_TRUE(complete);
    const auto two = second.messages(&complete);
    EXPECT_TRUE(complete);
    const auto three = next.messages(&complete);
    EXPECT_TRUE(complete);
    expectOneUnbrokenStream(one);
    expectOneUnbrokenStream(two);
    expectOneUnbrokenStream(three);

    // The companion starts with the warning, from the server stream's own context, and gets
    // nothing of what was kept before the first viewer came.
    ASSERT_FALSE(two.empty());
    EXPECT_EQ(two[0].text(), kCompanionWarning);
    EXPECT_EQ(two[0].level(), 3);
    EXPECT_EQ(two[0].ctid, idOf(one, "qel::base::log::LogSocketServer"));
    EXPECT_TRUE(textsStartingWith(two, "kept ").empty());
    EXPECT_TRUE(queueReports(two).empty());
    EXPECT_EQ(textsStartingWith(two, "both "), numbered("both ", 0, 50));
    // The first viewer has it all, and each message carries the same counter in both streams.
    EXPECT_EQ(textsStartingWith(one, "kept "), numbered("kept ", 0, 20));
    EXPECT_EQ(textsStartingWith(one, "both "), numbered("both ", 0, 50));
    for (const std::string& text : numbered("both ", 0, 50))
        EXPECT_EQ(one[static_cast<size_t>(indexOf(one, text))].mcnt,
                  two[static_cast<size_t>(indexOf(two, text))].mcnt)
            << text;
    EXPECT_EQ(one[static_cast<size_t>(indexOf(one, kCompanionWarning))].mcnt, two[0].mcnt);
    EXPECT_TRUE(textsStartingWith(one, "after ").empty());

    // The next first viewer gets the report, then what was kept while nobody listened, which
    // the report counts; nothing that the earlier viewers had.
    EXPECT_EQ(textsStartingWith(three, "after "), numbered("after ", 0, 30));
    EXPECT_TRUE(textsStartingWith(three, "both ").empty());
    EXPECT_TRUE(textsStartingWith(three, "kept ").empty());
    const auto reports = queueReports(three);
    ASSERT_EQ(reports.size(), 1U);
    unsigned int saved = 0;
    ASSERT_EQ(sscanf(reports[0].c_str(), "Queue saved:%u lost:0", &saved), 1) << reports[0];
    const long report = indexOf(three, reports[0]);
    EXPECT_LT(report, indexOf(three, "after 0"));
    EXPECT_LE(indexOf(three, "after 29"), report + static_cast<long>(saved));
}

// A dlt-daemon in gateway mode takes our server as a passive node: it connects as a client,
// sends its control requests, and forwards our messages to its own viewers, the way several
// ECUs are watched through one daemon.
TEST_F(SocketServerPeers, GatewayDaemonForwardsOurRecordsToItsViewer) {
    if (!PrivateDaemon::toolsAvailable())
        GTEST_SKIP() << "dlt-daemon not installed";
    const std::string gateway = m_Dir.file("gateway.conf");
    {
        std::ofstream g(gateway);
        g << "[General]\nInterval=1\n[PassiveNode1]\nIPaddress=127.0.0.1\nPort=" << m_Port
          << "\nEcuID=" << kEcu << "\nConnect=OnStartup\nTimeout=10\nSendSerialHeader=0\n";
    }
    ContextStandard context("net::Gateway", kContextMask, nullptr);
    PrivateDaemon daemon;
    PrivateDaemon::Options options;
    options.ecuId = "PDC5";
    options.extraConfig = {"GatewayMode = 1", "GatewayConfigFile = " + gateway};
    ASSERT_TRUE(daemon.start(options)) << daemon.error();
    ASSERT_TRUE(eventually([] { return Logger::isConnected(); }, 15s))
        << "the gateway did not connect";

    constexpr unsigned int kCount = 200;
    for (unsigned int i = 0; i < kCount; ++i)
        logAt(context, i, "gw " + std::to_string(i));
    ASSERT_TRUE(daemon.waitFor([](const auto& m) { return hasText(m, "gw 199"); }, 15s));
    EXPECT_EQ(Logger::getLostMessages(), 0U);

    bool complete = false;
    daemon.received(&complete);
    EXPECT_TRUE(complete);
    const auto ours = daemon.received(kApplication);
    EXPECT_EQ(textsStartingWith(ours, "gw "), numbered("gw ", 0, kCount));
    const std::string id = idOf(ours, "net::Gateway");
    for (unsigned int i = 0; i < kCount; ++i) {
        const long at = indexOf(ours, "gw " + std::to_string(i));
        ASSERT_GE(at, 0);
        const dlt::Message& m = ours[static_cast<size_t>(at)];
        EXPECT_EQ(m.ecu, kEcu) << m.text();
        EXPECT_EQ(m.level(), kLevels[i % 5].severity) << m.text();
        EXPECT_EQ(m.ctid, id) << m.text();
    }
    // Forwarded unchanged: our counter runs on without a gap.
    for (size_t i = 1; i < ours.size(); ++i)
        EXPECT_EQ(ours[i].mcnt, static_cast<uint8_t>(ours[i - 1].mcnt + 1)) << ours[i].text();
}

// Threads that log flat out while viewers come and go, each the only one while it is there:
// every viewer gets what was kept before it came, then the report, then what followed, and
// every thread's records in the order the thread wrote them, none twice.
TEST_F(SocketServerPeers, FirstViewersUnderRacingWritersSeeEachThreadsOrder) {
    ContextStandard context("net::Racing", kContextMask, nullptr);
    RacingWriters writers(context);
    std::vector<std::unique_ptr<DltReceive>> viewers;
    for (int i = 0; i < 10; ++i) {
        viewers.push_back(std::make_unique<DltReceive>(m_Dir, "viewer" + std::to_string(i)));
        ASSERT_TRUE(viewers.back()->start(m_Port));
        ASSERT_TRUE(
            viewers.back()->waitFor([](const auto& m) { return !queueReports(m).empty(); }));
        std::this_thread::sleep_for(100ms);
        viewers.back()->stop();
        ASSERT_TRUE(eventually([] { return !Logger::isConnected(); }));
    }
    writers.stop();

    for (size_t v = 0; v < viewers.size(); ++v) {
        SCOPED_TRACE("viewer " + std::to_string(v));
        const auto all = viewers[v]->messages();
        EXPECT_EQ(queueReports(all).size(), 1U);
        std::vector<long> last(RacingWriters::kWriters, -1);
        EXPECT_GT(RacingWriters::expectInOrder(all, last), 0U);
    }
}

}  // namespace
