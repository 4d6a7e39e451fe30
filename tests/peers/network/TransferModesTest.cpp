// The transfer modes of the server output ("socket_transfer_mode" in section "main") against a
// viewer that stops reading, next to dlt-receive reading as it can: the stalled viewer falls
// behind by at most its share of bytes and then loses its oldest messages, the logging thread is
// not held up by it (in "sync" mode for one send timeout, after which the viewer is dropped),
// dlt-receive gets every record, memory does not grow with the records written, and every
// message the stalled viewer misses is counted.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>

#include <qel/base/log/Context.h>
#include <qel/base/log/Logger.h>

#include "NetworkPeers.h"
#include "ViewerCrowd.h"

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
// The bytes a viewer may fall behind by default (socket_client_buffer).
constexpr size_t kShare = 4 * 1024 * 1024;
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
    // dlt-receive may be a few hundred records behind, well within its share.
    PacedBy paced(live, 256);
    const std::string calibration = "calibration " + std::string(kTextSize - 12, 'c');
    ASSERT_TRUE(paced.calibrate([&] { context.warn("%s", calibration.c_str()); }, calibration));
    const unsigned int lostBefore = Logger::getLostMessages();

    const long memoryBefore = peakResidentKiB();
    auto longest = std::chrono::nanoseconds(0);
    unsigned int slow = 0;  // records that took longer than the asynchronous bound
    for (unsigned int i = 0; i < kRecords; ++i) {
        ASSERT_TRUE(paced.before(i));
        const std::string t = text(i);
        const auto begin = std::chrono::steady_clock::now();
        context.warn("%s", t.c_str());
        const auto took = std::chrono::steady_clock::now() - begin;
        longest = std::max(longest, std::chrono::duration_cast<std::chrono::nanoseconds>(took));
        slow += took > 100ms;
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
    const long from = indexOf(got, kCompanionWarning);
    ASSERT_GE(from, 0);
    const size_t served = got.size() - static_cast<size_t>(from);

    if (sync) {
        // Dropped: a prefix of the stream from its warning on (the last message possibly cut),
        // the message it was cut off in counted, and those sent until the worker removed it.
        const auto prefix = splitStream(stalled.readUntilQuiet(1s), &complete);
        EXPECT_TRUE(stalled.sawEnd()) << "a stalled viewer is dropped in sync mode";
        ASSERT_FALSE(prefix.empty());
        EXPECT_EQ(prefix[0].text(), kCompanionWarning);
        for (size_t i = 0; i < prefix.size(); ++i)
            ASSERT_EQ(prefix[i].mcnt, got[static_cast<size_t>(from) + i].mcnt) << i;
        EXPECT_LT(prefix.size(), served / 2) << "the viewer did not stall";
        const unsigned int lost = Logger::getLostMessages() - lostBefore;
        EXPECT_GE(lost, 1U);
        EXPECT_LE(lost, served - prefix.size());
        Logger::reset(false);
        return;
    }

    // Once it reads, the stalled viewer gets whole messages: from its warning on what the kernel
    // had taken, then, after the gap its drops left, the newest ones, as much as its share held,
    // up to the last. What it missed is counted.
    std::vector<dlt::Message> late;
    ASSERT_TRUE(eventually([&] {
        late = splitStream(stalled.readUntilQuiet(10ms), &complete);
        return Logger::getPendingMessages() == 0 && complete && !late.empty() &&
               late.back().text() == text(kRecords - 1);
    }));
    EXPECT_FALSE(stalled.sawEnd());
    EXPECT_EQ(late[0].text(), kCompanionWarning);
    EXPECT_EQ(Logger::getLostMessages() - lostBefore, served - late.size());
    // Each of its messages is one it was served, in the order served: the records by their
    // unique texts, the others by counter and text after the previous one.
    std::map<std::string, size_t> record;
    for (size_t i = static_cast<size_t>(from); i < got.size(); ++i)
        if (got[i].text().compare(0, 5, "mode ") == 0)
            record[got[i].text()] = i;
    size_t at = static_cast<size_t>(from);
    size_t gaps = 0;
    size_t lastRunBytes = 0;
    for (const auto& m : late) {
        const size_t was = at;
        const auto known = record.find(m.text());
        if (known != record.end()) {
            ASSERT_GE(known->second, at) << "out of order: " << m.text().substr(0, 12);
            at = known->second;
        } else {
            while (at < got.size() && (got[at].mcnt != m.mcnt || got[at].text() != m.text()))
                ++at;
            ASSERT_LT(at, got.size()) << "a message the viewer was not served: " << m.text();
        }
        if (at != was) {
            ++gaps;
            lastRunBytes = 0;
        }
        lastRunBytes += m.size;
        ++at;
    }
    EXPECT_GE(gaps, 1U);
    EXPECT_LT(late.size(), served / 2) << "the viewer did not stall";
    // What it got after the last gap is what the output held for it: its share, less what it
    // gave up at once when it fell behind.
    EXPECT_LE(lastRunBytes, kShare + kTextSize + 100);
    EXPECT_GE(lastRunBytes, kShare / 2);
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
    // More than the kernel's buffers and the viewer's share take together: once the first
    // message is dropped, the kernel takes no more and the output holds a full share.
    for (unsigned int i = 0; i < 1000000 && Logger::getLostMessages() == 0; ++i)
        context.warn("%s", text(i).c_str());
    const unsigned int pending = Logger::getPendingMessages();
    const unsigned int lostBefore = Logger::getLostMessages();
    ASSERT_GT(lostBefore, 0U);
    EXPECT_GT(pending, kShare / 2 / (kTextSize + 100));
    EXPECT_LE(pending, kShare / kTextSize + 1);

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
