/*
 * Checks both assertion paths. The non-fatal one returns 0 and is read back through the recorder,
 * thinned when the same place repeats. The fatal one ends the process, so it runs in death tests
 * whose child installs a logger that writes to stderr, the only output the parent can match.
 */
#include <gtest/gtest.h>

#include <stdio.h>

#include <qel/base/log/LogAssertions.h>

#include "support/CoreFixture.h"
#include "support/StderrMessageLogger.h"

using namespace qel::base::log;
using qel::test::CoreFixture;
using qel::test::RecordingMessageLogger;

namespace {

// Fails an assertion from inside the record path of the outer fatal report.
class ReentrantLogger : public RecordingMessageLogger {
public:
    // Prints the inner result to stderr, since nothing recorded in the dying child reaches the
    // parent.
    void LogMessage(boost::shared_ptr<Anchor>, const std::string& text, const std::string&,
                    EMessageLogInfo, unsigned int, const DltTender&) override {
        const int inner = assertFatal("inner.cpp", 1, "inner", nullptr);
        fprintf(stderr, "outer: %s / inner returned %d\n", text.c_str(), inner);
    }
};

class AssertionReports : public CoreFixture {};

}  // namespace

TEST_F(AssertionReports, ReportsAreThinnedToPowersOfTwoWhenTheyRepeat) {
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(assertReport("loop.cpp", 12, "x > 0", nullptr), 0);
    }
    std::vector<RecordingMessageLogger::Call> reports;
    for (const auto& call : recorder->callsOf(RecordingMessageLogger::TEXT)) {
        if (call.name == "qel::base::log::ASSERTION")
            reports.push_back(call);
    }
    // Of the ten calls only the 1st, 2nd, 4th and 8th get through.
    ASSERT_EQ(reports.size(), 4U);
    EXPECT_EQ(reports[0].text, "ASSERTION FAILED in loop.cpp(12) expression: x > 0 ");
    EXPECT_EQ(reports[0].level, 1);
    EXPECT_EQ(reports[3].note, "LimitExponentially 3/7");

    recorder->clear();
    // Another file and line is reported at once, whatever the loop above has used up.
    assertReport("other.cpp", 3, "ok", "x");
    setDumpCallStackOnAssertion(true);
    assertReport("other.cpp", 4, "ok", nullptr);
    setDumpCallStackOnAssertion(false);
    const auto texts = recorder->texts();
    ASSERT_EQ(texts.size(), 2U);
    EXPECT_EQ(texts[0], "ASSERTION FAILED in other.cpp(3) expression: ok (x)");
    EXPECT_EQ(texts[1],
              "ASSERTION FAILED in other.cpp(4) expression: ok \n"
              "Creating callstack dump not implemented\n");
}

TEST(AssertionDeathTest, FatalAssertionLogsTheExpressionAndAborts) {
    // This style runs the binary again for the child instead of continuing from a bare fork.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            LogBag::setIMessageLogger(boost::make_shared<qel::test::StderrMessageLogger>());
            QEL_ASSERT_MSG(1 + 1 == 3, "arithmetic");
        },
        "\\[1\\] ASSERTION FAILED in .*AssertionTest.cpp\\([0-9]+\\) expression: 1 \\+ 1 == 3 "
        "\\(arithmetic\\)");
}

TEST(AssertionDeathTest, FatalAssertionInsideAFatalReportReturnsAndTheOuterOneAborts) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The line appears only if the inner assertion returns; had it aborted, the fprintf would
    // never run.
    EXPECT_DEATH(
        {
            LogBag::setIMessageLogger(boost::make_shared<ReentrantLogger>());
            assertFatal("outer.cpp", 2, "outer", nullptr);
        },
        "outer: ASSERTION FAILED in outer.cpp\\(2\\) expression: outer  / inner returned 0");
}
