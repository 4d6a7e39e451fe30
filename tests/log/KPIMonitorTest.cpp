/*
 * Drives a KPIMonitor with a clock that moves only by hand and checks the batches and error lines
 * that reach a recording logger. Each test builds its monitor through the fixture, advances
 * s_Micros between operations, and then parses the recorded protobuf messages back into PerfLog
 * objects. A monitor keeps its items until the interval has passed, 100 items are waiting or it is
 * destroyed, so many tests destroy it explicitly before they look. SetUp puts the shared clock
 * back to the same start, which makes absolute times predictable.
 */
#include <gtest/gtest.h>

#include <memory>

#include <qel/base/log/Context.h>
#include <qel/base/log/KPIMonitor.h>
#include <qel/base/log/PerfLog.pb.h>

#include "support/CoreFixture.h"

using namespace qel::base::log;
using qel::test::RecordingMessageLogger;

namespace {

// Microseconds that the test advances by hand.
uint64_t s_Micros = 0;
uint64_t fakeMicros() {
    return s_Micros;
}

class KPIMonitorTest : public qel::test::CoreFixture {
protected:
    void SetUp() override {
        CoreFixture::SetUp();
        s_Micros = 1000000;
        // The third argument supplies the "KPI" postfix, without which each monitor would add an
        // error record of its own.
        kpi = std::make_unique<ContextStandard>(uniqueName("Monitor").c_str(), 0xD0F, "KPI");
    }

    std::unique_ptr<KPIMonitor> monitor(unsigned intervalMs = 1000,
                                        NPerfLog::Item* mirror = nullptr, Context* on = nullptr) {
        auto m = std::make_unique<KPIMonitor>(on != nullptr ? on : kpi.get(), "ProcessFile",
                                              intervalMs, mirror);
        m->setClock(&fakeMicros);
        return m;
    }

    // Also checks the type name and level of every recorded message, so each test that reads
    // batches verifies these without repeating it.
    std::vector<NPerfLog::PerfLog> batches() const {
        std::vector<NPerfLog::PerfLog> out;
        for (const auto& c : recorder->callsOf(RecordingMessageLogger::PROTOBUF)) {
            EXPECT_EQ(c.note, "NPerfLog.PerfLog");
            EXPECT_EQ(c.level, 5);
            out.emplace_back();
            EXPECT_TRUE(out.back().ParseFromString(c.text));
        }
        return out;
    }

    bool errorLogged(const std::string& text) const {
        for (const auto& c : recorder->callsOf(RecordingMessageLogger::TEXT))
            if (c.level == 2 && c.text.find(text) != std::string::npos)
                return true;
        return false;
    }

    std::unique_ptr<ContextStandard> kpi;
};

}  // namespace

TEST_F(KPIMonitorTest, StartEndIsLoggedOnceTheIntervalPassedOrAtDestruction) {
    auto m = monitor();
    m->start("file");
    // 5000 us is far below the interval of 1000 ms, so nothing may be logged until the destructor
    // runs.
    s_Micros += 5000;
    m->end("file");
    EXPECT_TRUE(batches().empty());
    m.reset();
    const auto logged = batches();
    ASSERT_EQ(logged.size(), 1u);
    const NPerfLog::PerfLog& batch = logged[0];
    ASSERT_EQ(batch.lookups_size(), 1);
    EXPECT_EQ(batch.lookups(0).name(), "ProcessFile");
    ASSERT_EQ(batch.items_size(), 2);
    EXPECT_EQ(batch.items(0).type(), NPerfLog::Item::START);
    EXPECT_FALSE(batch.items(0).has_duration_us());
    EXPECT_EQ(batch.items(1).type(), NPerfLog::Item::END);
    EXPECT_EQ(batch.items(1).duration_us(), 5000u);
    EXPECT_EQ(batch.items(1).text(), "file");
    EXPECT_EQ(batch.items(1).id(), batch.lookups(0).id());
    // The identifier must fit in the lower 24 bits. The cast to an unsigned type keeps a negative
    // value from passing through a sign-extending shift unnoticed.
    EXPECT_EQ(static_cast<uint32_t>(batch.lookups(0).id()) >> 24, 0u);
}

TEST_F(KPIMonitorTest, BatchOlderThanTheIntervalIsLoggedByTheNextOperation) {
    auto m = monitor();
    m->start("a");
    // At 999990 us the batch is 10 us too young. The next step brings its age to exactly 1000000
    // us, which is the 1000 ms interval, so reaching the limit already counts as old enough.
    s_Micros += 999990;
    m->mean(nullptr);
    EXPECT_TRUE(batches().empty());
    s_Micros += 10;
    m->end("a");
    const auto logged = batches();
    ASSERT_EQ(logged.size(), 1u);
    ASSERT_EQ(logged[0].items_size(), 3);
    // A null text leaves the field unset instead of storing an empty string. The mean item carries
    // the time since start and does not end the measurement, so the later end is still valid.
    EXPECT_FALSE(logged[0].items(1).has_text());
    EXPECT_EQ(logged[0].items(1).duration_us(), 999990u);
    recorder->clear();
    m.reset();
    EXPECT_TRUE(batches().empty());  // nothing left for the destructor
}

TEST_F(KPIMonitorTest, HundredthItemFlushes) {
    auto m = monitor();
    // The clock stands still in this test, so only the number of items can trigger the logging.
    for (int i = 0; i < 99; ++i)
        m->info("i");
    EXPECT_TRUE(batches().empty());
    m->info("i");
    const auto logged = batches();
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].items_size(), 100);
    EXPECT_EQ(logged[0].items(99).type(), NPerfLog::Item::INFO);
}

TEST_F(KPIMonitorTest, MisuseIsAnErrorAndChangesNothing) {
    NPerfLog::Item mirror;
    auto m = monitor(1000, &mirror);
    m->end("x");
    EXPECT_TRUE(errorLogged("Not started"));
    m->mean("x");
    m->stopRate();
    EXPECT_TRUE(errorLogged("Rate already off"));
    EXPECT_FALSE(m->isStarted());
    // None of the rejected calls may touch the mirror, which otherwise holds a copy of the latest
    // item.
    EXPECT_FALSE(mirror.has_type());
    m->start("s");
    // The second start is refused but the first measurement goes on. The batch at the end
    // therefore holds 2 items, the accepted start and its end.
    m->start("again");
    EXPECT_TRUE(errorLogged("Already started"));
    EXPECT_TRUE(m->isStarted());
    m->end("e");
    EXPECT_EQ(mirror.type(), NPerfLog::Item::END);
    EXPECT_EQ(mirror.text(), "e");
    m.reset();
    const auto logged = batches();
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].items_size(), 2);
}

TEST_F(KPIMonitorTest, ContextWithoutKpiSuffixIsReportedButMeasures) {
    ContextStandard plain(uniqueName("Plain").c_str(), 0xD0F, nullptr);
    auto m = monitor(1000, nullptr, &plain);
    EXPECT_TRUE(errorLogged("Missing postfix '::KPI' at context '" + plain.getAnchor()->m_Name));
    m->info("x");
    m.reset();
    // The item is still logged, and under the name of the context that lacks the postfix.
    ASSERT_EQ(recorder->callsOf(RecordingMessageLogger::PROTOBUF).size(), 1u);
    EXPECT_EQ(recorder->callsOf(RecordingMessageLogger::PROTOBUF)[0].name,
              plain.getAnchor()->m_Name);
}

TEST_F(KPIMonitorTest, RateOfTicksEveryTenMilliseconds) {
    NPerfLog::Item mirror;
    auto m = monitor(1000, &mirror);
    m->startRate(10, 1000, "frames");
    EXPECT_TRUE(m->isRateActive());
    // The loop ticks at 0, 10000, and so on up to 990000 us and leaves the clock at 1000000 us.
    // The tick after it closes the window: 100 gaps in one second give 100 Hz, although there were
    // 101 ticks.
    for (int i = 0; i < 100; ++i) {
        m->tick();
        s_Micros += 10000;
    }
    EXPECT_TRUE(batches().empty());
    m->tick();  // one second after the first tick
    auto logged = batches();
    ASSERT_EQ(logged.size(), 1u);
    ASSERT_EQ(logged[0].items_size(), 1);
    EXPECT_EQ(logged[0].items(0).type(), NPerfLog::Item::FREQUENCY);
    EXPECT_NEAR(logged[0].items(0).frequency_hz(), 100.0, 1e-6);
    EXPECT_EQ(logged[0].items(0).text(), "frames");
    EXPECT_EQ(mirror.type(), NPerfLog::Item::FREQUENCY);

    recorder->clear();
    m->stopRate();
    EXPECT_FALSE(m->isRateActive());
    // Stopping logs a last frequency item at once, without waiting for the monitor to be
    // destroyed.
    logged = batches();
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].items(0).type(), NPerfLog::Item::FREQUENCY);
    m->tick();  // ignored when off
}

TEST_F(KPIMonitorTest, RateWithWindowZeroStaysAtZero) {
    auto m = monitor();
    m->startRate(0, 0, nullptr);
    m->tick();
    s_Micros += 10000;
    m->tick();
    const auto logged = batches();
    ASSERT_FALSE(logged.empty());
    // The ticks are 10000 us apart, yet a window of 0 has to give a rate of 0 and not a division
    // by zero.
    EXPECT_EQ(logged.back().items(0).frequency_hz(), 0.0);
    EXPECT_FALSE(logged.back().items(0).has_text());
}

TEST_F(KPIMonitorTest, TraceSwitchAddsOneReadableLinePerItem) {
    ASSERT_TRUE(Context::loadDefinitions("qel::base::log::KPIMonitor::Trace = 0xD0F"));
    auto m = monitor(1000);
    m->start("s");
    s_Micros += 20;
    m->end(nullptr);
    m->startRate(1, 0, "r");
    m->tick();
    Context::loadDefinitions("");
    std::vector<std::string> lines;
    // Only lines under the monitor's own context count, since other contexts may log text too.
    for (const auto& c : recorder->callsOf(RecordingMessageLogger::TEXT))
        if (c.name == kpi->getAnchor()->m_Name)
            lines.push_back(c.text);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "ProcessFile Start 1000000us 0us s");
    // The duration is 1000020 - 1000000 = 20 us, and a null text leaves just the separating space
    // at the end.
    EXPECT_EQ(lines[1], "ProcessFile End 1000020us 20us ");
    EXPECT_EQ(lines[2], "ProcessFile Frequency 1000020us 0.000000Hz r");
}
