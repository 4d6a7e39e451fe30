// Threads and sockets of the network outputs: every worker is joined and every socket closed
// when an output is replaced and at Logger::reset, however many times, with viewers and
// collectors connected or not (counted in /proc/self/task and /proc/self/fd of a process of the
// test's own), and exit with outputs running neither hangs nor crashes.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <memory>
#include <string>
#include <vector>

#include <qel/base/log/Context.h>
#include <qel/base/log/Logger.h>

#include "NetworkPeers.h"

namespace {

using namespace qel::test::net;
using qel::base::log::ContextStandard;
using qel::base::log::Logger;
using qel::test::ChildResult;
using qel::test::runInChild;
using qel::test::TempDir;

struct Counts {
    size_t threads;
    size_t descriptors;
};

Counts counts() {
    return {entriesOf("/proc/self/task"), entriesOf("/proc/self/fd")};
}

bool sameCounts(const Counts& expected) {
    const Counts now = counts();
    return now.threads == expected.threads && now.descriptors == expected.descriptors;
}

void logSome(ContextStandard& context, const char* what) {
    for (int i = 0; i < 50; ++i)
        context.warn("%s %d", what, i);
}

// One life of a logger with every network output in turn: a server with a viewer, replaced by
// a client that is connected, replaced by a client that finds nobody, replaced by a server
// again, then reset.
void oneLife(unsigned short collectorPort) {
    ASSERT_TRUE(Logger::create("NLAP", "lifetime", "NLE1", nullptr, 0xC00, 1024, 100, true, false));
    ContextStandard context("net::Lifetime", 0xC1F, nullptr);
    const unsigned short port = startServerOnFreePort();
    ASSERT_NE(port, 0);
    ASSERT_TRUE(Logger::finishInit());
    {
        RawViewer viewer(port);
        ASSERT_TRUE(viewer.connected());
        ASSERT_TRUE(eventually([] { return Logger::isConnected(); }));
        logSome(context, "served");
        viewer.readUntilQuiet(20ms);
        ASSERT_TRUE(Logger::startClient("127.0.0.1", collectorPort, false));
        logSome(context, "sent");
        ASSERT_TRUE(eventually([] { return Logger::isConnected(); }));
    }
    ASSERT_TRUE(Logger::startClient("127.0.0.1", qel::test::freeLoopbackPort(), false));
    logSome(context, "kept");
    const unsigned short again = startServerOnFreePort();
    ASSERT_NE(again, 0);
    RawViewer late(again);
    ASSERT_TRUE(late.connected());
    ASSERT_TRUE(eventually([] { return Logger::isConnected(); }));
    logSome(context, "served again");
    Logger::reset(false);
    EXPECT_FALSE(Logger::isConnected());
}

TEST(SocketOutputLifetime, RepeatedStartsReplacementsAndResetsLeaveNoThreadOrDescriptor) {
    TempDir dir("qel-net-lifetime");
    Collector collector(dir);
    const unsigned short collectorPort = qel::test::freeLoopbackPort();
    ASSERT_TRUE(collector.start(collectorPort));
    const ChildResult result = runInChild([&] {
        MainSection main;
        // The first life creates what lives as long as the process (the library's contexts).
        oneLife(collectorPort);
        const Counts before = counts();
        for (int life = 0; life < 10 && !::testing::Test::HasFailure(); ++life)
            oneLife(collectorPort);
        // A connection the peer has not closed yet may take a moment to go.
        EXPECT_TRUE(eventually([&] { return sameCounts(before); }, 5s))
            << "threads " << counts().threads << " of " << before.threads << ", descriptors "
            << counts().descriptors << " of " << before.descriptors;
        return 0;
    });
    EXPECT_FALSE(result.timedOut);
    EXPECT_EQ(result.status, 0) << result.out << result.err;
}

// A process that exits with its outputs running, a viewer connected and a client output still
// trying to reach its peer: exit neither hangs nor crashes. (The library's destructors run after
// every exit handler a program can install; that they release the outputs rather than abandon
// them is what the sanitizer build's leak check at exit shows.)
TEST(SocketOutputLifetime, ExitWithRunningOutputsNeitherHangsNorCrashes) {
    const auto begin = std::chrono::steady_clock::now();
    const ChildResult result = runInChild([] {
        static MainSection main;
        if (!Logger::create("NXAP", "exit", "NXE1", nullptr, 0xC00, 1024, 100, true, false))
            return 5;
        ContextStandard context("net::Exit", 0xC1F, nullptr);
        const unsigned short port = startServerOnFreePort();
        if (port == 0)
            return 6;
        Logger::finishInit();
        auto viewer = std::make_unique<RawViewer>(port);
        if (!eventually([] { return Logger::isConnected(); }))
            return 7;
        logSome(context, "served");
        viewer.reset();
        // Nobody listens here: the client's worker is between attempts when the process exits.
        Logger::startClient("127.0.0.1", qel::test::freeLoopbackPort(), false);
        logSome(context, "kept");
        ::exit(0);
    });
    EXPECT_FALSE(result.timedOut);
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 5s);
    EXPECT_EQ(result.signal, 0);
    EXPECT_EQ(result.status, 0) << result.err;
}

}  // namespace
