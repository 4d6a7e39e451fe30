// A process whose threads log forks: the child's first records must not wait for a lock that a
// thread of the parent held at the fork (that thread does not exist in the child), and what the
// locks guard must be whole there.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/make_shared.hpp>

#include <qel/base/log/Context.h>
#include <qel/base/log/KPIMonitor.h>
#include <qel/base/log/Limiters.h>
#include <qel/base/log/LogBag.h>
#include <qel/base/log/ProcessState.h>

#include "support/ChildProcess.h"
#include "support/ForkWhileLogging.h"
#include "support/NullMessageLogger.h"

namespace {

using namespace qel::base::log;
using qel::test::ForkOutcome;

// Counts the writers' records without a lock (a lock of the test's own, held by a writer at the
// fork, would hang the child just the same) and keeps the texts of the children's records.
class ForkProbe : public qel::test::NullMessageLogger {
public:
    void LogMessage(boost::shared_ptr<Anchor>, const std::string& text, const std::string&,
                    EMessageLogInfo, unsigned int, const DltTender&) override {
        if (text.rfind("child", 0) != 0 && text.rfind("Queue saved:", 0) != 0)
            return;
        std::lock_guard<std::mutex> lock(m_ChildMutex);
        m_ChildTexts.push_back(text);
    }
    void LogMessage(boost::shared_ptr<Anchor>, EMessageLogInfo,
                    const google::protobuf::MessageLite&, const DltTender&) override {
        m_Protobuf.fetch_add(1);
    }
    // Only children log the texts kept here, so no writer of the parent ever holds the mutex.
    bool has(const std::string& prefix) {
        std::lock_guard<std::mutex> lock(m_ChildMutex);
        for (const std::string& text : m_ChildTexts)
            if (text.rfind(prefix, 0) == 0)
                return true;
        return false;
    }
    int protobufRecords() const { return m_Protobuf.load(); }

private:
    std::mutex m_ChildMutex;
    std::vector<std::string> m_ChildTexts;
    std::atomic<int> m_Protobuf{0};
};

constexpr int kWriters = 4;
constexpr int kChildren = 20;

struct ForkCase {
    const char* what;
    // In the process that forks: sets the state up, then forks while the writers log.
    std::function<ForkOutcome()> run;
};

std::string childText(int i) {
    return "child " + std::to_string(i);
}

// Before any output exists the writers' records go to the startup logger; the child's record
// joins them, and its first output gets them all behind the startup report.
ForkOutcome startupLogger() {
    std::vector<std::unique_ptr<ContextStandard>> writers;
    for (int t = 0; t < kWriters; ++t)
        writers.push_back(std::make_unique<ContextStandard>(
            ("fork::startup::writer" + std::to_string(t)).c_str(), 0x40F, nullptr));
    ContextStandard own("fork::startup::child", 0x40F, nullptr);
    return qel::test::forkWhileThreadsLog(
        kWriters, [&](int t) { writers[t]->debug("tick"); }, kChildren,
        [&](int i) {
            own.debug("%s", childText(i).c_str());
            auto probe = boost::make_shared<ForkProbe>();
            LogBag::setIMessageLogger(probe);
            own.debug("%s after the output started", childText(i).c_str());
            return probe->has("Queue saved:") && probe->has(childText(i) + " after") ? 0 : 3;
        });
}

// A limiter that every thread shares decides under the echo mutex (here at length: it compares
// texts), and the child's record is echoed as well.
ForkOutcome echoAndLimiter() {
    const int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ::dup2(devNull, STDOUT_FILENO);
    auto probe = boost::make_shared<ForkProbe>();
    LogBag::setIMessageLogger(probe);
    state::setOutputMask(0x500);
    // Threshold 0 drops only a text equal to the one before.
    LimitLike limiter(0);
    const std::string padding(40, '.');
    ContextStandard writer("fork::echo::writer", 0x41F, nullptr);
    ContextStandard own("fork::echo::child", 0x51F, nullptr);
    std::atomic<unsigned int> count{0};
    return qel::test::forkWhileThreadsLog(
        kWriters,
        [&](int t) { writer.debug(&limiter, "tick %d %u %s", t, count++, padding.c_str()); },
        kChildren,
        [&](int i) {
            own.debug(&limiter, "%s", childText(i).c_str());
            return probe->has(childText(i)) ? 0 : 3;
        });
}

// Contexts made and destroyed all the time: registrations and the registry's tables under
// LogMutex.
ForkOutcome contextsComeAndGo() {
    auto probe = boost::make_shared<ForkProbe>();
    LogBag::setIMessageLogger(probe);
    return qel::test::forkWhileThreadsLog(
        kWriters,
        [&](int t) {
            ContextStandard context(("fork::registry::writer" + std::to_string(t)).c_str(), 0x40F,
                                    nullptr);
            context.debug("tick");
        },
        kChildren,
        [&](int i) {
            ContextStandard context(("fork::registry::" + childText(i)).c_str(), 0x40F, nullptr);
            context.debug("%s", childText(i).c_str());
            return probe->has(childText(i)) ? 0 : 3;
        });
}

// A KPI monitor the threads share logs its batches while it holds its mutex.
ForkOutcome sharedKpiMonitor() {
    auto probe = boost::make_shared<ForkProbe>();
    LogBag::setIMessageLogger(probe);
    ContextStandard kpi("fork::monitor", 0x40F, "KPI");
    KPIMonitor monitor(&kpi, "fork", 1000000, nullptr);
    return qel::test::forkWhileThreadsLog(
        kWriters, [&](int) { monitor.info("tick"); }, kChildren,
        [&](int) {
            const int before = probe->protobufRecords();
            monitor.info("child");
            monitor.flush();
            return probe->protobufRecords() > before ? 0 : 3;
        });
}

}  // namespace

TEST(ForkWhileThreadsLog, ChildLogsAtOnceInEveryStateOfTheCore) {
    const ForkCase cases[] = {
        {"records into the startup logger", &startupLogger},
        {"a shared limiter and the echo", &echoAndLimiter},
        {"contexts made and destroyed", &contextsComeAndGo},
        {"a shared KPI monitor", &sharedKpiMonitor},
    };
    for (const auto& c : cases) {
        const auto result = qel::test::runInChild([&] {
            const ForkOutcome outcome = c.run();
            fprintf(stderr, "finished %d failed %d hung %d; %s\n", outcome.finished, outcome.failed,
                    outcome.hung, outcome.first.c_str());
            return outcome.finished == kChildren ? 0 : 1;
        });
        EXPECT_EQ(result.status, 0) << c.what << ": " << result.err;
        EXPECT_EQ(result.signal, 0) << c.what << ": " << result.err;
    }
}
