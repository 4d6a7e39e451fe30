#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>

#include <qel/base/log/StartupLogger.h>
#include "strings/Lookup2.h"

#include "support/CoreFixture.h"

using namespace qel::base::log;
using qel::test::CoreFixture;
using qel::test::RecordingMessageLogger;

namespace {

// The report goes out through the startup logger's own context; creating it announces that
// context to the process's message logger, so make it exist before a test looks at the calls.
void createReportContext(const boost::shared_ptr<RecordingMessageLogger>& recorder) {
    StartupLogger(1).flush(recorder);
    recorder->clear();
}

DltTender tenderOf(uint32_t pid, uint32_t tid) {
    DltTender tender;
    tender.set_process_id(pid);
    tender.set_thread_id(tid);
    return tender;
}

}  // namespace

TEST_F(CoreFixture, StartupLoggerReplaysEveryKindInArrivalOrderAfterItsReport) {
    StartupLogger startup(10);
    auto anchor = boost::make_shared<Anchor>("startup::kinds", "abcd");
    auto other = boost::make_shared<Anchor>("startup::other", "efgh");
    startup.RegisterContext(anchor, 5, 1);
    EXPECT_TRUE(startup.LogContext(anchor, 0xD0F, "def", 11, tenderOf(1, 2)));
    startup.LogMessage(anchor, "text", "note", EMessageLogInfo::WARN, 12, tenderOf(1, 2));
    startup.LogMessage(anchor, 77, "binary", EMessageLogInfo::INFO, 13, tenderOf(1, 2));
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

TEST_F(CoreFixture, FullStartupLoggerRefusesAndCountsEveryKind) {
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

TEST_F(CoreFixture, ProtobufRecordAtTheContainerSizeBecomesAWarning) {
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
    state::storeLogContainerMaxSize(saved);
    createReportContext(recorder);
    startup.flush(recorder);
    const auto calls = recorder->calls();
    ASSERT_EQ(calls.size(), 4U);
    const std::string error =
        "Can't serialize message of type \"NDltTender.DltTender\", size error:4";
    EXPECT_EQ(calls[1].text, error);
    EXPECT_EQ(calls[1].level, 3);  // VERBOSE lowered to WARN
    EXPECT_EQ(calls[1].tender.process_id(), 5U);
    EXPECT_EQ(calls[2].text, error);
    EXPECT_EQ(calls[2].level, 2);  // ERROR stays
    EXPECT_EQ(calls[3].kind, RecordingMessageLogger::BINARY);
    EXPECT_EQ(calls[3].text, threeBytes.SerializeAsString());
}

// Runs in a fresh process (threadsafe death tests re-execute the program), so nothing has logged
// before: the startup logger is created by the first record, as in an application.
static int startupScenario() {
    ContextStandard context("startup::early", 0xD0F, nullptr);  // before any registry
    for (int i = 0; i < 1001; ++i)
        context.debug("early %d", i);
    auto recorder = boost::make_shared<RecordingMessageLogger>();
    LogBag::setIMessageLogger(recorder);
    const auto calls = recorder->calls();
    int failures = 0;
    auto check = [&](bool ok, const char* what) {
        if (!ok) {
            fprintf(stderr, "FAILED: %s\n", what);
            ++failures;
        }
    };
    // The registration and the first announcement are buffered calls too.
    check(calls.size() == 1001, "report plus 1000 buffered calls");
    if (calls.size() != 1001)
        return 1;
    check(calls[0].text == "Queue saved:1000 lost:3 (startup)", "report counts every call");
    check(calls[1].kind == RecordingMessageLogger::REGISTER, "registration first");
    check(calls[2].kind == RecordingMessageLogger::CONTEXT, "then the announcement");
    unsigned int previous = 0;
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
    static ContextStandard early("shutdown::early", 0xD0F, nullptr);
    early.debug("before exit");
    LogBag::setIMessageLogger(boost::make_shared<RecordingMessageLogger>());
    static ContextStandard late("shutdown::late", 0xD0F, nullptr);
    late.debug("before exit");
    exit(0);
}

TEST(ShutdownDeathTest, ExitWithLiveContextsIsClean) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(shutdownScenario(), testing::ExitedWithCode(0), "");
}
