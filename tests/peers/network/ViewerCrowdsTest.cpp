// The server output under crowds of viewers, as a head unit's open port meets them: many that
// connect at once, viewers that never read, more viewers than the output takes, and outputs
// replaced or stopped while viewers read. Every stream a viewer gets is whole and in order, and
// whatever a viewer misses is counted.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <qel/base/log/Context.h>
#include <qel/base/log/Logger.h>

#include "NetworkPeers.h"
#include "ViewerCrowd.h"

namespace {

using namespace qel::test::net;
using qel::base::log::ContextStandard;
using qel::base::log::Logger;
using qel::test::TempDir;

constexpr const char* kApplication = "NCAP";
constexpr unsigned int kQueueCapacity = 1000;
constexpr const char* kCompanionWarning =
    "Connected as companion logger, previous log output done to first logger only";
constexpr size_t kTextSize = 1000;

// Record texts of about a kilobyte: a number, then filler.
std::string bigText(unsigned int i) {
    std::string t = "big " + std::to_string(i) + " ";
    t.resize(kTextSize, static_cast<char>('a' + i % 26));
    return t;
}

// The process's resident memory now, in KiB.
long residentKiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.compare(0, 6, "VmRSS:") == 0)
            return std::stol(line.substr(6));
    return 0;
}

size_t countText(const std::vector<qel::test::dlt::Message>& all, const std::string& text) {
    return static_cast<size_t>(
        std::count_if(all.begin(), all.end(), [&](const auto& m) { return m.text() == text; }));
}

// Raises the descriptor limit to at least `wanted`, if the hard limit allows it.
bool allowDescriptors(rlim_t wanted) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return false;
    if (limit.rlim_cur >= wanted)
        return true;
    if (limit.rlim_max < wanted)
        return false;
    limit.rlim_cur = wanted;
    return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

class ViewerCrowds : public ::testing::Test {
protected:
    void TearDown() override { Logger::reset(false); }

    // A logger whose first output is a server on a free port, with these keys in section
    // "main"; the port (0 when none could be had).
    unsigned short startLogger(const std::map<std::string, std::string>& keys = {}) {
        m_Main = std::make_unique<MainSection>(keys);
        if (!Logger::create(kApplication, "viewer crowds", "NCE1", nullptr, 0xC00, 1024,
                            kQueueCapacity, true, false))
            return 0;
        const unsigned short port = startServerOnFreePort();
        Logger::finishInit();
        m_Context = std::make_unique<ContextStandard>("net::Crowd", 0xC1F, nullptr);
        return port;
    }

    std::unique_ptr<MainSection> m_Main;
    std::unique_ptr<ContextStandard> m_Context;
};

enum class Ending { kNewServer, kFile, kReset };

class OutputEndings : public ViewerCrowds, public ::testing::WithParamInterface<Ending> {};

// However an output ends while its viewers read and threads log (replaced by another server, by
// a file, or the logger reset), each viewer's stream ends between two messages. The viewers read
// slower than the threads log, so that a write to each is under way when the output ends.
TEST_P(OutputEndings, EndEveryViewersStreamBetweenMessages) {
    const Ending ending = GetParam();
    TempDir dir("qel-net-crowd-end");
    constexpr size_t kViewers = 8;
    constexpr int kRounds = 5;
    unsigned long cut = 0;
    // Writers that go on from one output to the next, so that the first viewer of a new server
    // gets their records in order behind what the queue kept.
    std::unique_ptr<ContextStandard> context;
    std::unique_ptr<RacingWriters> writers;
    m_Main = std::make_unique<MainSection>();
    for (int round = 0; round < kRounds; ++round) {
        // The first round, and every round after a reset, starts a logger; the others start a
        // server in place of the previous output.
        unsigned short port = 0;
        if (round == 0 || ending == Ending::kReset) {
            ASSERT_TRUE(Logger::create(kApplication, "viewer crowds", "NCE1", nullptr, 0xC00, 1024,
                                       kQueueCapacity, true, false));
            port = startServerOnFreePort();
            ASSERT_TRUE(Logger::finishInit());
        } else {
            port = startServerOnFreePort();
        }
        ASSERT_NE(port, 0);
        if (!writers) {
            // A reset disables the contexts of the logger it ends.
            context = std::make_unique<ContextStandard>("net::Ending", 0xC1F, nullptr);
            writers = std::make_unique<RacingWriters>(*context);
        }
        ViewerCrowd crowd(port, kViewers, 0, true);
        ASSERT_EQ(crowd.connected(), kViewers);
        // Every viewer is being served when the output ends.
        ASSERT_TRUE(eventually([&] { return crowd.everyReaderHas(20000); })) << crowd.fewest();
        switch (ending) {
            case Ending::kNewServer:
                ASSERT_NE(startServerOnFreePort(), 0);
                break;
            case Ending::kFile:
                ASSERT_TRUE(Logger::startFile(dir.file("out.dlt"), true));
                break;
            case Ending::kReset:
                writers.reset();
                Logger::reset(false);
                break;
        }
        ASSERT_TRUE(eventually([&] { return crowd.everyReaderEnded(); }));
        for (size_t v = 0; v < kViewers; ++v) {
            const StreamCheck check = crowd.check(v);
            EXPECT_FALSE(check.broken) << "viewer " << v;
            EXPECT_EQ(check.outOfOrder, 0U) << "viewer " << v;
            cut += !check.partial.empty();
        }
    }
    writers.reset();
    EXPECT_EQ(cut, 0U) << "of " << kViewers * kRounds << " streams ended inside a message";
}

INSTANTIATE_TEST_SUITE_P(Ways, OutputEndings,
                         ::testing::Values(Ending::kNewServer, Ending::kFile, Ending::kReset),
                         [](const auto& info) {
                             switch (info.param) {
                                 case Ending::kNewServer:
                                     return std::string("ReplacedByAServer");
                                 case Ending::kFile:
                                     return std::string("ReplacedByAFile");
                                 default:
                                     return std::string("LoggerReset");
                             }
                         });

// Hundreds of viewers that connect at once while threads log: each stream is whole and in
// order, and what a viewer missed (it fell behind) is counted.
TEST_F(ViewerCrowds, HundredsConnectingAtOnceEachGetAWholeStreamInOrder) {
    constexpr size_t kViewers = 500;
    if (!allowDescriptors(2 * kViewers + 200))
        GTEST_SKIP() << "the descriptor limit does not allow " << kViewers << " viewers";
    // A small share for each, so that the test reads no more than it must.
    const unsigned short port =
        startLogger({{"socket_max_clients", "1000"}, {"socket_client_buffer", "256K"}});
    ASSERT_NE(port, 0);
    const unsigned int lostBefore = Logger::getLostMessages();
    auto writers = std::make_unique<RacingWriters>(*m_Context);
    ViewerCrowd crowd(port, kViewers);
    ASSERT_EQ(crowd.connected(), kViewers);
    ASSERT_TRUE(eventually([&] { return crowd.everyReaderHas(100); }, 60s)) << crowd.fewest();
    writers->stop();
    // Nothing is dropped from the middle of a stream any more once nothing is written; what is
    // still waiting when the output stops is dropped from the end.
    const unsigned int lost = Logger::getLostMessages() - lostBefore;
    Logger::reset(false);
    ASSERT_TRUE(eventually([&] { return crowd.everyReaderEnded(); }, 60s));

    unsigned long notWhole = 0;
    unsigned long missing = 0;
    for (size_t v = 0; v < kViewers; ++v) {
        const StreamCheck check = crowd.check(v);
        notWhole += !check.whole();
        missing += check.missingWriterRecords;
        EXPECT_TRUE(check.whole())
            << "viewer " << v << ": broken " << check.broken << ", cut " << !check.partial.empty()
            << ", out of order " << check.outOfOrder;
        if (check.counterGaps > 0) {
            EXPECT_GT(lost, 0U) << "viewer " << v << " missed messages nobody counted";
        }
    }
    EXPECT_EQ(notWhole, 0U) << "of " << kViewers << " streams";
    EXPECT_LE(missing, lost);
}

// Viewers that never read cost the process no more than the bytes the output holds for all
// viewers together, however many there are: what each would need beyond its share is dropped,
// and counted, while a viewer that reads (dlt-receive) gets every record.
TEST_F(ViewerCrowds, StalledViewersHoldBoundedMemoryAndEveryMessageTheyMissIsCounted) {
    if (!dltReceiveAvailable())
        GTEST_SKIP() << "dlt-receive not installed";
    constexpr size_t kStalled = 50;
    constexpr unsigned int kRecords = 30000;
    const unsigned short port = startLogger();
    ASSERT_NE(port, 0);
    TempDir dir("qel-net-crowd-stalled");
    DltReceive live(dir, "live");
    ASSERT_TRUE(live.start(port));
    ASSERT_TRUE(live.waitFor([](const auto& m) { return !queueReports(m).empty(); }));
    ViewerCrowd crowd(port, kStalled, kStalled, false, kCompanionWarning);
    ASSERT_EQ(crowd.connected(), kStalled);
    // Each is served once the first viewer has its companion warning.
    ASSERT_TRUE(live.waitFor(
        [](const auto& m) { return countText(m, kCompanionWarning) == kStalled; }, 30s));
    // dlt-receive may be a few hundred records behind, well within its share.
    PacedBy paced(live, 256);
    const std::string calibration = "calibration " + std::string(kTextSize - 12, 'c');
    ASSERT_TRUE(paced.calibrate([&] { m_Context->warn("%s", calibration.c_str()); }, calibration));
    const unsigned int lostBefore = Logger::getLostMessages();

    const long before = residentKiB();
    long peak = before;
    for (unsigned int i = 0; i < kRecords; ++i) {
        ASSERT_TRUE(paced.before(i));
        m_Context->warn("%s", bigText(i).c_str());
        if (i % 500 == 0)
            peak = std::max(peak, residentKiB());
    }
    peak = std::max(peak, residentKiB());
    ASSERT_TRUE(live.waitFor([](const auto& m) { return hasText(m, bigText(kRecords - 1)); }, 60s));
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // Each stalled viewer's own copy would be tens of megabytes.
    EXPECT_LT(peak - before, 24 * 1024) << "resident memory grew by " << peak - before << " KiB";
#endif

    // Every stalled viewer gets what the output still holds for it once it reads; until then
    // those messages are pending, and then nothing waits for them in the kernel either.
    ASSERT_TRUE(eventually(
        [&] {
            bool empty = Logger::getPendingMessages() == 0;
            for (size_t v = 0; v < kStalled; ++v) {
                crowd.readWaiting(v);
                empty = empty && kernelQueuedBytes(crowd.localPort(v), port) == 0;
            }
            return empty;
        },
        60s));
    const unsigned int lost = Logger::getLostMessages() - lostBefore;

    // dlt-receive has every record in order; what every viewer was served follows the last
    // companion warning.
    live.stop();
    bool complete = false;
    const auto all = live.messages(&complete);
    EXPECT_TRUE(complete);
    std::vector<std::string> texts = textsStartingWith(all, "big ");
    ASSERT_EQ(texts.size(), kRecords);
    for (unsigned int i = 0; i < kRecords; ++i)
        ASSERT_EQ(texts[i], bigText(i));
    long lastWarning = -1;
    for (size_t i = 0; i < all.size(); ++i)
        if (all[i].text() == kCompanionWarning)
            lastWarning = static_cast<long>(i);
    const size_t served = all.size() - static_cast<size_t>(lastWarning + 1);

    // Each stalled viewer's stream is whole; it missed some of what it was served, and exactly
    // what all of them missed is counted.
    unsigned long missed = 0;
    for (size_t v = 0; v < kStalled; ++v) {
        const StreamCheck check = crowd.check(v);
        EXPECT_FALSE(check.broken) << "viewer " << v;
        EXPECT_TRUE(check.partial.empty()) << "viewer " << v;
        EXPECT_EQ(check.firstText, kCompanionWarning) << "viewer " << v;
        ASSERT_LE(check.sinceMarker, served) << "viewer " << v;
        EXPECT_LT(check.sinceMarker, served / 2) << "viewer " << v << " did not stall";
        missed += served - check.sinceMarker;
    }
    EXPECT_EQ(lost, missed);
}

// Viewers beyond socket_max_clients are closed at once, before a byte reaches them, with one
// WARN for the lot; a place that comes free is taken by the next viewer.
TEST_F(ViewerCrowds, ViewersBeyondTheLimitAreRefusedWithOneWarning) {
    if (!dltReceiveAvailable())
        GTEST_SKIP() << "dlt-receive not installed";
    const unsigned short port = startLogger({{"socket_max_clients", "3"}});
    ASSERT_NE(port, 0);
    TempDir dir("qel-net-crowd-limit");
    DltReceive live(dir, "live");
    ASSERT_TRUE(live.start(port));
    ASSERT_TRUE(live.waitFor([](const auto& m) { return !queueReports(m).empty(); }));

    constexpr size_t kCrowd = 10;
    ViewerCrowd crowd(port, kCrowd);
    ASSERT_EQ(crowd.connected(), kCrowd);
    // Two take the places left; the others see the end of their connection.
    auto refused = [&] {
        size_t n = 0;
        for (size_t v = 0; v < kCrowd; ++v) {
            const StreamCheck check = crowd.check(v);
            n += check.sawEnd && check.messages == 0;
        }
        return n;
    };
    ASSERT_TRUE(eventually([&] { return refused() == kCrowd - 2; }));
    for (unsigned int i = 0; i < 20; ++i)
        m_Context->warn("limit %u", i);
    ASSERT_TRUE(live.waitFor([](const auto& m) { return hasText(m, "limit 19"); }));
    ASSERT_TRUE(eventually([&] {
        size_t served = 0;
        for (size_t v = 0; v < kCrowd; ++v)
            served += crowd.check(v).messages > 20;
        return served == 2;
    }));
    EXPECT_EQ(refused(), kCrowd - 2);
    const auto all = live.messages();
    EXPECT_EQ(textsStartingWith(all, "Refused").size(), 1U);

    // The first viewer leaves: the next one takes its place.
    live.stop();
    RawViewer next(port);
    ASSERT_TRUE(next.connected());
    ASSERT_TRUE(eventually(
        [&] { return hasText(splitStream(next.readUntilQuiet(10ms)), kCompanionWarning); }));
    m_Context->warn("after the limit");
    ASSERT_TRUE(eventually(
        [&] { return hasText(splitStream(next.readUntilQuiet(10ms)), "after the limit"); }));
}

// In "sync" mode a record is written to every viewer on the logging thread: however many
// viewers stall together, the record waits for them once, and then they are dropped.
TEST_F(ViewerCrowds, SyncModeHoldsARecordOnceWhateverTheNumberOfStalledViewers) {
    if (!dltReceiveAvailable())
        GTEST_SKIP() << "dlt-receive not installed";
    const unsigned short port = startLogger({{"socket_transfer_mode", "sync"}});
    ASSERT_NE(port, 0);
    TempDir dir("qel-net-crowd-sync");
    DltReceive live(dir, "live");
    ASSERT_TRUE(live.start(port));
    ASSERT_TRUE(live.waitFor([](const auto& m) { return !queueReports(m).empty(); }));
    constexpr size_t kStalled = 5;
    ViewerCrowd crowd(port, kStalled, kStalled);
    ASSERT_TRUE(live.waitFor(
        [](const auto& m) { return countText(m, kCompanionWarning) == kStalled; }, 30s));

    constexpr unsigned int kRecords = 5000;
    auto longest = std::chrono::nanoseconds(0);
    for (unsigned int i = 0; i < kRecords; ++i) {
        const std::string t = bigText(i);
        const auto begin = std::chrono::steady_clock::now();
        m_Context->warn("%s", t.c_str());
        longest = std::max(longest, std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::steady_clock::now() - begin));
    }
    ASSERT_TRUE(live.waitFor([](const auto& m) { return hasText(m, bigText(kRecords - 1)); }, 30s));
    // The time a stalled viewer is given is a second; five in turn would be five.
    EXPECT_LT(longest, 2500ms)
        << "the longest record took "
        << std::chrono::duration_cast<std::chrono::milliseconds>(longest).count() << " ms";
    const auto all = live.messages();
    EXPECT_EQ(textsStartingWith(all, "send() to client ").size(), kStalled);
    EXPECT_EQ(textsStartingWith(all, "big ").size(), kRecords);
    for (size_t v = 0; v < kStalled; ++v) {
        const StreamCheck check = crowd.check(v);
        EXPECT_TRUE(check.sawEnd) << "viewer " << v << " was not dropped";
    }
}

}  // namespace
