#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>

#include <boost/make_shared.hpp>

#include <qel/base/log/Context.h>
#include <qel/base/log/ContextImplementation.h>
#include <qel/base/log/GlobalContextLogging.h>
#include <qel/base/log/LogBag.h>
#include <qel/base/log/ProcessState.h>

#include "log/TestClocks.h"

#include "support/RecordingMessageLogger.h"
#include "support/ScopedLoggingState.h"

namespace qel::test {

// One registry for the whole test program (a destroyed registry silences the library's own
// static contexts for good), a fresh recording message logger per test, and an announcement
// clock the test drives. What a test changes of the process-wide state (ids, masks, message
// logger) is put back when it ends.
class CoreFixture : public ::testing::Test {
protected:
    // Threads of one test read it through the announcement clock while others advance it.
    static std::atomic<uint32_t> s_Now;
    static uint32_t fakeClock() { return s_Now.load(); }

    void SetUp() override {
        using namespace qel::base::log;
        m_SavedState.emplace();
        s_Now = 1000;
        testclocks::setAnnounceClock(&fakeClock);
        state::setOutputMask(0xD0F);
        ContextImplementation::ensureRegistry();
        recorder = boost::make_shared<RecordingMessageLogger>();
        LogBag::setIMessageLogger(recorder);
        recorder->clear();
    }

    void TearDown() override {
        qel::base::log::testclocks::setAnnounceClock(nullptr);
        m_SavedState.reset();
    }

    // A name no other test uses, so ids and announcement times are this test's own.
    static std::string uniqueName(const char* stem) {
        static std::atomic<int> counter{0};  // threads of one test ask too
        return std::string("test::") + stem + "::" + std::to_string(++counter);
    }

    boost::shared_ptr<RecordingMessageLogger> recorder;

private:
    std::optional<ScopedLoggingState> m_SavedState;
};

inline std::atomic<uint32_t> CoreFixture::s_Now{1000};

}  // namespace qel::test
