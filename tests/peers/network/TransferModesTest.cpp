// The transfer modes of the server output ("socket_transfer_mode" in section "main") against a
// viewer that stops reading, next to dlt-receive reading as fast as it can: the stalled viewer
// holds at most its bound, the logging thread is not held up by it (in "sync" mode for one
// send timeout, after which the viewer is dropped), dlt-receive gets every record, memory does
// not grow with the records written, and every message the stalled viewer misses is counted.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <string>

#include <qel/base/log/Context.h>
#include <qel/base/log/Logger.h>

#include "NetworkPeers.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define QEL_TEST_SANITIZED 1
#endif

namespace {

using namespace qel::test::net;
using qel::base::log::ContextStandard;
using qel::base::log::Logger;
using qel::test::TempDir;
namespace dlt = qel::test::dlt;

constexpr unsigned int kQueueCapacity = 100;
constexpr unsigned int kRecords = 30000;
constexpr size_t kTextSize = 1000;
// The most one write of the adapter takes from a viewer's queue.
constexpr size_t kMaxWriteBytes = 64 * 1024;
constexpr const char* kCompanionWarning =
    "Connected as companion logger, previous log output done to first logger only";

long peakResidentKiB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// The record texts: a number, then filler up to the record size.
std::string text(unsigned int i) {
    std::string t = "mode " + std::to_string(i) + " ";
    t.resize(kTextSize, static_cast<char>('a' + i % 26));
    return t;
}

class SocketTransferModes : public ::testing::TestWithParam<const char*> {};

TEST_P(SocketTransferModes, StalledViewerCostsTheLoggingThreadAndTheOtherViewerNothing) {
    if (!dltReceiveAvailable())
        GTEST_SKIP() << "dlt-receive not installed";
    const std::string mode = GetParam();
    const bool sync = mode == "sync";
    MainSection main({{"socket_transfer_mode", mode}});
    ASSERT_TRUE(Logger::create("NTAP", "transfer modes", "NTE1", nullptr, 0xC00, 1024,
                               kQueueCapacity, true, false));
    const unsigned short port = startServerOnFreePort();
    ASSERT_NE(port, 0);
    ASSERT_TRUE(Logger::finishInit());
    ContextStandard context("net::Modes", 0xC1F, nullptr);

    TempDir dir("qel-net-modes");
    DltReceive live(dir, "live");
    ASSERT_TRUE(live.start(port));
    ASSERT_TRUE(live.waitFor([](const auto& m) { return !queueReports(m).empty(); }));
    RawViewer stalled(port, 4096);
    ASSERT_TRUE(stalled.connected());
    ASSERT_TRUE(live.waitFor([](const auto& m) { return hasText(m, kCompanionWarning); }));
    const unsigned int lostBefore = Logger::getLostMessages();

    const long memoryBefore = peakResidentKiB();
    auto longest = std::chrono::nanoseconds(0);
    unsigned int slow = 0;  // records that took longer than the asynchronous bound
    for (unsigned int i = 0; i < kRecords; ++i) {
        const std::string t = text(i);
        const auto begin = std::chrono::steady_clock::now();
        context.warn("%s", t.c_str());
        const auto took = std::chrono::steady_clock::now() - begin;
        longest = std::max(longest, std::chrono::duration_cast<std::chrono::nanoseconds>(took));
        slow += took > 100ms;
        // Paced so that dlt-receive keeps up; the stalled viewer cannot.
        if (i % 8 == 0)
            std::this_thread::sleep_for(100us);
    }
    const long grownKiB = peakResidentKiB() - memoryBefore;
    ASSERT_TRUE(live.waitFor([](const auto& m) { return hasText(m, text(kRecords - 1)); }, 30s));

    if (sync) {
        // One send waited for the stalled viewer until its timeout; then it was dropped.
        EXPECT_GE(longest, 900ms);
        EXPECT_LE(longest, 2500ms);
        EXPECT_EQ(slow, 1U);
    } else {
        EXPECT_LT(longest, 100ms);
        EXPECT_EQ(slow, 0U);
    }
#ifndef QEL_TEST_SANITIZED
    // Unbounded, the stalled viewer's share alone would be 30 MB.
    EXPECT_LT(grownKiB, 12 * 1024) << "peak memory grew by " << grownKiB << " KiB";
#else
    (void)grownKiB;
#endif

    // The live viewer has every record, in order, with an unbroken counter.
    live.stop();
    bool complete = false;
    const auto got = live.messages(&complete);
    EXPECT_TRUE(complete);
    std::vector<std::string> texts;
    for (const auto& m : got)
        if (m.text().compare(0, 5, "mode ") == 0)
            texts.push_back(m.text());
    ASSERT_EQ(texts.size(), kRecords);
    for (unsigned int i = 0; i < kRecords; ++i)
        ASSERT_EQ(texts[i], text(i));
    for (size_t i = 1; i < got.size(); ++i)
        ASSERT_EQ(got[i].mcnt, static_cast<uint8_t>(got[i - 1].mcnt + 1)) << i;

    // The stalled viewer got a prefix of the stream from its warning on (its last message cut
    // only when "sync" dropped it in the middle of one), and everything it missed is counted.
    const size_t inKernel = kernelQueuedBytes(stalled.localPort());
    const std::string bytes = stalled.readUntilQuiet(1s);
    const auto prefix = splitStream(bytes, &complete);
    ASSERT_FALSE(prefix.empty());
    EXPECT_EQ(prefix[0].text(), kCompanionWarning);
    const long from = indexOf(got, kCompanionWarning);
    ASSERT_GE(from, 0);
    const size_t served = got.size() - static_cast<size_t>(from);
    ASSERT_LE(prefix.size(), served);
    for (size_t i = 0; i < prefix.size(); ++i)
        ASSERT_EQ(prefix[i].mcnt, got[static_cast<size_t>(from) + i].mcnt) << i;
    EXPECT_LT(prefix.size(), served / 2) << "the viewer did not stall";
    const unsigned int lost = Logger::getLostMessages() - lostBefore;
    if (sync) {
        EXPECT_TRUE(stalled.sawEnd()) << "a stalled viewer is dropped in sync mode";
        // The message the drop cut, and those sent before the worker removed it.
        EXPECT_GE(lost, 1U);
        EXPECT_LE(lost, served - prefix.size());
        return;
    }
    EXPECT_TRUE(complete);
    EXPECT_FALSE(stalled.sawEnd());
    EXPECT_EQ(lost, served - prefix.size());
    // What the adapter held for the viewer is what it got beyond the bytes that were in the
    // kernel's buffers: its bound of the queue's capacity + 1000 messages, which in "async"
    // include the write in progress (that the kernel may have taken in part) and in
    // "async_queue" wait behind it; one write takes at most 64 KiB.
    size_t kernelMessages = 0;
    for (size_t bytesSeen = 0; bytesSeen < inKernel && kernelMessages < prefix.size();)
        bytesSeen += prefix[prefix.size() - 1 - kernelMessages++].size;
    const size_t held = prefix.size() - kernelMessages;
    const size_t bound = kQueueCapacity + 1000U;
    const size_t oneWrite = kMaxWriteBytes / prefix.back().size + 1;
    if (mode == "async") {
        EXPECT_GE(held + oneWrite, bound) << inKernel << " bytes were in the kernel";
        EXPECT_LE(held, bound + 1) << inKernel << " bytes were in the kernel";
    } else {
        EXPECT_GE(held + 1, bound) << inKernel << " bytes were in the kernel";
        EXPECT_LE(held, bound + oneWrite) << inKernel << " bytes were in the kernel";
    }
    Logger::reset(false);
}

// A viewer that leaves while messages wait for it: they were pending while it was there, and
// are counted as lost when it goes, though no message is written after it left.
TEST(SocketTransferModesCounts, ViewerThatLeavesWithMessagesQueuedHasThemCountedAsLost) {
    MainSection main;
    ASSERT_TRUE(Logger::create("NTAP", "transfer modes", "NTE1", nullptr, 0xC00, 1024,
                               kQueueCapacity, true, false));
    const unsigned short port = startServerOnFreePort();
    ASSERT_NE(port, 0);
    ASSERT_TRUE(Logger::finishInit());
    ContextStandard context("net::Leaving", 0xC1F, nullptr);
    RawViewer viewer(port, 4096);
    ASSERT_TRUE(viewer.connected());
    ASSERT_TRUE(eventually([] { return Logger::isConnected(); }));
    // More than the kernel's buffers and the viewer's bound take together. The kernel's send
    // buffer grows with every burst up to its limit, so bursts are written until the adapter is
    // left holding its full bound once the kernel takes no more.
    unsigned int pending = 0;
    for (unsigned int round = 0; round < 10 && pending < kQueueCapacity + 1000U; ++round) {
        for (unsigned int i = 0; i < 5000; ++i)
            context.warn("%s", text(i).c_str());
        pending = Logger::getPendingMessages();
        for (int settled = 0; settled < 5;) {
            std::this_thread::sleep_for(20ms);
            const unsigned int now = Logger::getPendingMessages();
            settled = now == pending ? settled + 1 : 0;
            pending = now;
        }
    }
    // The viewer's bound, and the write in progress behind which it waits.
    EXPECT_GE(pending, kQueueCapacity + 1000U);
    EXPECT_LE(pending, kQueueCapacity + 1000U + kMaxWriteBytes / kTextSize);
    const unsigned int lostBefore = Logger::getLostMessages();
    EXPECT_GT(lostBefore, 0U);

    viewer.close();
    ASSERT_TRUE(eventually([] { return !Logger::isConnected(); }));
    EXPECT_EQ(Logger::getPendingMessages(), 0U);
    EXPECT_EQ(Logger::getLostMessages(), lostBefore + pending);
    Logger::reset(false);
}

INSTANTIATE_TEST_SUITE_P(Modes, SocketTransferModes,
                         ::testing::Values("sync", "async", "async_queue"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
