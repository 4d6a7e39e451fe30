/*
 * Checks how a StartupLogger holds log calls made before there is an output and later hands them
 * to a message logger. The fixture tests fill a logger of small capacity, flush it into a recorder
 * and compare the recorded calls by index: first a report of saved and lost calls, then the
 * buffered calls in order. One test flushes into a DltDaemonLogger instead and reads the bytes
 * back from a FIFO. The last two run in child processes, because they depend on process-wide
 * state: the first record logged, and destruction at exit.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <random>

#include <qel/base/log/DltDaemonLogger.h>
#include <qel/base/log/PerfLog.pb.h>
#include <qel/base/log/StartupLogger.h>
#include "strings/Lookup2.h"

#include "support/CoreFixture.h"
#include "support/DltMessages.h"
#include "support/ScopedEnv.h"
#include "support/TempDir.h"

using namespace qel::base::log;
using qel::test::CoreFixture;
using qel::test::RecordingMessageLogger;

namespace {

// The report goes out through the startup logger's own context; creating it announces that
// context to the process's message logger, so make it exist before a test looks at the calls.
void createReportContext(const boost::shared_ptr<RecordingMessageLogger>& recorder) {
    StartupLogger(1).flush(recorder);
    // Tests expect the report at calls[0], so whatever this flush recorded has to go. The helper
    // must therefore run before the flush under test.
    recorder->clear();
}

DltTender tenderOf(uint32_t pid, uint32_t tid) {
    DltTender tender;
    tender.set_process_id(pid);
    tender.set_thread_id(tid);
    return tender;
}

class StartupLoggerTest : public CoreFixture {};

// The maximum log container size for the life of a scope.
class ScopedContainerSize {
public:
    explicit ScopedContainerSize(unsigned short size) : m_Saved(state::logContainerMaxSize()) {
        state::storeLogContainerMaxSize(size);
    }
    ~ScopedContainerSize() { state::storeLogContainerMaxSize(m_Saved); }

private:
    unsigned short m_Saved;
};

}  // namespace

TEST_F(StartupLoggerTest, ReplaysEveryKindInArrivalOrderAfterItsReport) {
    StartupLogger startup(10);
    auto anchor = boost::make_shared<Anchor>("startup::kinds", "abcd");
    auto other = boost::make_shared<Anchor>("startup::other", "efgh");
    startup.RegisterContext(anchor, 5, 1);
    EXPECT_TRUE(startup.LogContext(anchor, 0xD0F, "def", 11, tenderOf(1, 2)));
    startup.LogMessage(anchor, "text", "note", EMessageLogInfo::WARN, 12, tenderOf(1, 2));
    startup.LogMessage(anchor, 77, "binary", EMessageLogInfo::INFO, 13, tenderOf(1, 2));
    // The third argument is the payload and the last one the tender, so the replayed text must
    // hold 3 and 4, not 1 and 2.
    startup.LogMessage(other, EMessageLogInfo::DEBUG, tenderOf(3, 4), tenderOf(1, 2));
    EXPECT_EQ(startup.size(), 4U);  // the binary form is neither stored nor counted

    createReportContext(recorder);
    startup.flush(recorder);
    const auto calls = recorder->calls();
    ASSERT_EQ(calls.size(), 5U);
    EXPECT_EQ(calls[0].text, "Queue saved:4 lost:0 (startup)");
    EXPECT_EQ(calls[0].level, 5);
    EXPECT_EQ(calls[0].name, "qel::base::log::StartupLogger");
    EXPECT_EQ(calls[1].kind, RecordingMessageLogger::REGISTER);
    EXPECT_EQ(calls[1].level, 5);
    EXPECT_EQ(calls[2].kind, RecordingMessageLogger::CONTEXT);
    EXPECT_EQ(calls[2].text, "def");
    EXPECT_EQ(calls[2].timestamp, 11U);
    EXPECT_EQ(calls[3].kind, RecordingMessageLogger::TEXT);
    EXPECT_EQ(calls[3].note, "note");
    EXPECT_EQ(calls[3].timestamp, 12U);
    EXPECT_EQ(calls[4].kind, RecordingMessageLogger::BINARY);
    EXPECT_EQ(calls[4].value, qel::base::strings::hash("NDltTender.DltTender", 0));
    EXPECT_EQ(calls[4].text, tenderOf(3, 4).SerializeAsString());
    EXPECT_EQ(calls[4].name, "startup::other");

    // One copy per original anchor, shared by all of its calls, distinct from the original.
    EXPECT_EQ(calls[1].anchor, calls[2].anchor);
    EXPECT_EQ(calls[1].anchor, calls[3].anchor);
    EXPECT_NE(calls[1].anchor, anchor);
    EXPECT_EQ(calls[1].anchor->m_Name, "startup::kinds");
    EXPECT_EQ(calls[1].anchor->m_Id, "abcd");

    // After the flush, late calls go straight on instead of being buffered.
    recorder->clear();
    startup.LogMessage(anchor, "late", "", EMessageLogInfo::DEBUG, 14, tenderOf(1, 2));
    EXPECT_EQ(recorder->texts(), std::vector<std::string>{"late"});
    EXPECT_EQ(startup.size(), 0U);
}

// "kept" takes the only place. The registration, the context call, the text and the protobuf
// record after it are refused, which makes 4 lost. The refused registration is not made up for
// later, so "kept" is replayed without one.
TEST_F(StartupLoggerTest, FullBufferRefusesAndCountsEveryKind) {
    StartupLogger startup(1);
    auto anchor = boost::make_shared<Anchor>("startup::full", "full");
    startup.LogMessage(anchor, "kept", "", EMessageLogInfo::DEBUG, 1, DltTender());
    startup.RegisterContext(anchor, 5, 1);
    EXPECT_FALSE(startup.LogContext(anchor, 1, "", 2, DltTender()));
    startup.LogMessage(anchor, "lost", "", EMessageLogInfo::DEBUG, 3, DltTender());
    startup.LogMessage(anchor, EMessageLogInfo::DEBUG, DltTender(), DltTender());
    EXPECT_EQ(startup.lost(), 4U);
    createReportContext(recorder);
    startup.flush(recorder);
    EXPECT_EQ(recorder->texts(),
              (std::vector<std::string>{"Queue saved:1 lost:4 (startup)", "kept"}));
}

// A record is refused as soon as its serialized size reaches the limit: with a limit of 4, the
// 4-byte payload turns into an error text and the 3-byte one passes. The text takes the record's
// place in the queue and keeps the caller's tender.
TEST_F(StartupLoggerTest, ProtobufRecordAtTheContainerSizeBecomesAWarning) {
    const unsigned short saved = state::logContainerMaxSize();
    state::storeLogContainerMaxSize(4);
    StartupLogger startup(10);
    auto anchor = boost::make_shared<Anchor>("startup::proto", "prot");
    const DltTender fourBytes = tenderOf(1, 2);  // 08 01 10 02
    DltTender threeBytes;
    threeBytes.set_thread_id(300);  // 10 AC 02
    startup.LogMessage(anchor, EMessageLogInfo::VERBOSE, fourBytes, tenderOf(5, 6));
    startup.LogMessage(anchor, EMessageLogInfo::ERROR, fourBytes, tenderOf(5, 6));
    startup.LogMessage(anchor, EMessageLogInfo::DEBUG, threeBytes, tenderOf(5, 6));
    // The limit can be restored before the flush because LogMessage has already applied it; the
    // replay still delivers the error texts.
    state::storeLogContainerMaxSize(saved);
    createReportContext(recorder);
    startup.flush(recorder);
    const auto calls = recorder->calls();
    ASSERT_EQ(calls.size(), 4U);
    const std::string error =
        "Can't serialize message of type \"NDltTender.DltTender\", size error:4";
    EXPECT_EQ(calls[1].text, error);
    // A smaller number is more severe. Both cases fit the smaller of the record's own level and 3.
    EXPECT_EQ(calls[1].level, 3);  // VERBOSE lowered to WARN
    EXPECT_EQ(calls[1].tender.process_id(), 5U);
    EXPECT_EQ(calls[2].text, error);
    EXPECT_EQ(calls[2].level, 2);  // ERROR stays
    EXPECT_EQ(calls[3].kind, RecordingMessageLogger::BINARY);
    EXPECT_EQ(calls[3].text, threeBytes.SerializeAsString());
}

// With a container size above PIPE_BUF the buffer holds protobuf records too large for one write
// into the daemon's FIFO; the replay must deliver them as fragments instead of losing them.
TEST_F(StartupLoggerTest, RecordAbovePipeBufReachesTheDaemonInFragments) {
    // 8000 lies above the record's 6003 bytes, so it is stored as protobuf and not replaced by the
    // error text.
    ScopedContainerSize containerSize(8000);
    NPerfLog::StringLookup lookup;
    std::mt19937 random(3);
    std::string name(6000, ' ');
    for (char& c : name)
        c = static_cast<char>(random());
    lookup.set_name(name);
    const std::string serialized = lookup.SerializeAsString();
    // One tag byte, two length bytes (6000 needs 13 bits, and a varint byte holds 7), then the
    // name: 1 + 2 + 6000.
    ASSERT_EQ(6003u, serialized.size());
    StartupLogger startup(10);
    auto anchor = boost::make_shared<Anchor>("startup::big", "BIG1");
    startup.LogMessage(anchor, EMessageLogInfo::DEBUG, lookup, tenderOf(1, 2));
    ASSERT_EQ(1u, startup.size());

    qel::test::ScopedEnv pipeDir("DLT_PIPE_DIR", std::nullopt);
    qel::test::TempDir dir("qel-startup");
    const std::string fifo = dir.file("dlt");
    ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600));
    // The read end has to be open first, since a non-blocking open for writing fails on a FIFO
    // without a reader. O_NONBLOCK lets this open return before there is a writer, and it ends the
    // read loop below once the pipe is drained, although the daemon logger is still alive.
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    auto daemon = boost::make_shared<DltDaemonLogger>(fifo, "", "");
    ASSERT_TRUE(daemon->isOpen());
    startup.flush(daemon);

    std::string bytes;
    char buffer[65536];
    for (ssize_t n; (n = ::read(reader, buffer, sizeof buffer)) > 0;)
        bytes.append(buffer, static_cast<size_t>(n));
    ::close(reader);
    bool complete = false;
    std::vector<size_t> sizes;
    const auto msgs = qel::test::dlt::splitUserWrites(bytes, &complete, &sizes);
    EXPECT_TRUE(complete);
    // PIPE_BUF is 4096 on Linux, so 6003 bytes need at least two fragments; the report makes three
    // messages.
    ASSERT_GE(msgs.size(), 3u);
    EXPECT_EQ("Queue saved:1 lost:0 (startup)", msgs[0].text());
    std::string joined;
    for (size_t i = 1; i < msgs.size(); ++i) {
        // A pipe write of up to PIPE_BUF bytes is atomic, so such a fragment is not mixed with
        // another writer's data.
        EXPECT_LE(sizes[i], static_cast<size_t>(PIPE_BUF));
        ASSERT_EQ(5, msgs[i].noar);
        EXPECT_EQ("BIG1", msgs[i].ctid);
        EXPECT_EQ(static_cast<int32_t>(qel::base::strings::hash("NPerfLog.StringLookup", 0)),
                  msgs[i].args[1].asInt());
        DltTender tender;
        ASSERT_TRUE(tender.ParseFromString(msgs[i].args[4].bytes));
        // msgs[0] is the report, so message i carries fragment index i - 1, and each fragment
        // states the full count.
        EXPECT_EQ(msgs.size() - 1, tender.fragment_count());
        EXPECT_EQ(i - 1, tender.fragment_index());
        joined += msgs[i].args[2].bytes;
    }
    EXPECT_TRUE(joined == serialized);
    EXPECT_EQ(0u, daemon->lostMessages());
}

// Runs in a fresh process (threadsafe death tests re-execute the program), so nothing has logged
// before: the startup logger is created by the first record, as in an application.
static int startupScenario() {
    ContextStandard context("startup::early", 0xD0F, nullptr);  // before any registry
    // The registration and the announcement come before these records, which makes 1003 calls.
    // With 1000 places, "early 0" to "early 997" are kept and the last three are lost.
    for (int i = 0; i < 1001; ++i)
        context.debug("early %d", i);
    auto recorder = boost::make_shared<RecordingMessageLogger>();
    LogBag::setIMessageLogger(recorder);
    const auto calls = recorder->calls();
    int failures = 0;
    // Failures are printed and counted instead of using EXPECT, because the parent test judges
    // this child process by its exit status.
    auto check = [&](bool ok, const char* what) {
        if (!ok) {
            fprintf(stderr, "FAILED: %s\n", what);
            ++failures;
        }
    };
    // The registration and the first announcement are buffered calls too.
    check(calls.size() == 1001, "report plus 1000 buffered calls");
    // Without this return, the fixed indices below could reach past the end of calls.
    if (calls.size() != 1001)
        return 1;
    check(calls[0].text == "Queue saved:1000 lost:3 (startup)", "report counts every call");
    check(calls[1].kind == RecordingMessageLogger::REGISTER, "registration first");
    check(calls[2].kind == RecordingMessageLogger::CONTEXT, "then the announcement");
    unsigned int previous = 0;
    // Record i sits behind the report, the registration and the announcement, at 3 + i; the last
    // one, i = 997, is calls[1000].
    for (int i = 0; i < 998; ++i) {
        const auto& call = calls[3 + i];
        check(call.text == "early " + std::to_string(i), "records in order");
        check(call.timestamp >= previous, "timestamps of the calls");
        check(call.anchor == calls[1].anchor, "one anchor copy for all calls");
        previous = call.timestamp;
    }
    recorder->clear();
    context.debug("live");
    check(recorder->texts() == std::vector<std::string>{"live"}, "new records follow");
    return failures == 0 ? 0 : 1;
}

TEST(StartupProcessDeathTest, RecordsBeforeAnyOutputAreReplayedIntoTheFirstLogger) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(exit(startupScenario()), testing::ExitedWithCode(0), "");
}

// Contexts, a registry and a message logger that are alive at exit: the process-wide object is
// destroyed with the shut-down flag set first, and later destructors skip the registry.
static void shutdownScenario() {
    // Static locals are destroyed in reverse order of construction, so late goes first and early
    // last, after any static object built between the two.
    static ContextStandard early("shutdown::early", 0xD0F, nullptr);
    early.debug("before exit");
    LogBag::setIMessageLogger(boost::make_shared<RecordingMessageLogger>());
    static ContextStandard late("shutdown::late", 0xD0F, nullptr);
    late.debug("before exit");
    exit(0);
}

TEST(ShutdownDeathTest, ExitWithLiveContextsIsClean) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A child killed by a signal does not match ExitedWithCode(0), so a crash in a destructor
    // during exit fails the test.
    EXPECT_EXIT(shutdownScenario(), testing::ExitedWithCode(0), "");
}
