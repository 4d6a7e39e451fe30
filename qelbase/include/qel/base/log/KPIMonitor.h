#pragma once

#include <stdint.h>

#include <string>

#include <boost/shared_ptr.hpp>

#include <qel/base/basics/Export.h>
#include <qel/base/basics/NoCopy.h>
#include <qel/base/log/KPIMonitorApi.h>
#include <qel/base/os/Mutex.h>

namespace NPerfLog {
class Item;
class PerfLog;
}  // namespace NPerfLog

namespace qel::base::log {

class Context;

// Batches measurements into "NPerfLog.PerfLog" messages logged at DEBUG through the KPI
// context, when a batch holds 100 items or is older than the flush interval, and at
// destruction. With DEBUG on for the class's "Trace" context, each item is also logged as a
// readable line.
class QEL_EXPORT KPIMonitor : public KPIMonitorApi, private basics::NoCopy {
public:
    // Microseconds of a monotonic clock.
    using Clock = uint64_t (*)();

    // kpiContext is not owned and should be named with the suffix "::KPI"; mirror, when not
    // null, receives a copy of every end and frequency item.
    KPIMonitor(Context* kpiContext, const std::string& name, unsigned int flushIntervalMs,
               NPerfLog::Item* mirror);
    ~KPIMonitor() override;

    void info(const char* text) override;
    void start(const char* text) override;
    void mean(const char* text) override;
    void end(const char* text) override;
    bool isStarted() override;
    void startRate(unsigned int window, unsigned int intervalMs, const char* text) override;
    void tick() override;
    void stopRate() override;
    bool isRateActive() override;
    void flush() override;

    const std::string& getName() const { return m_Name; }
    uint32_t getId() const { return m_Id; }
    // Replaces the monotonic clock (tests drive time with it); null restores the real one.
    void setClock(Clock clock);

private:
    QEL_HIDDEN NPerfLog::Item* addItem(int type, const char* text, uint64_t startTime,
                                       uint64_t now);
    QEL_HIDDEN void checkBatch(uint64_t now);
    QEL_HIDDEN void emitFrequency(uint64_t now);

    std::string m_Name;
    uint32_t m_Id;
    Context* m_KpiContext;
    NPerfLog::Item* m_Mirror;
    Clock m_Clock;
    os::Mutex m_Mutex;
    bool m_Started = false;
    uint64_t m_BatchStart = 0;
    uint64_t m_StartTime = 0;
    unsigned int m_FlushInterval;
    bool m_RateActive = false;
    double m_RateAverage = 0;
    unsigned int m_RateWindow = 0;
    unsigned int m_RateCount = 0;
    unsigned int m_RateInterval = 0;
    std::string m_RateText;
    uint64_t m_LastTick = 0;
    uint64_t m_ReportStart = 0;
    boost::shared_ptr<NPerfLog::PerfLog> m_Batch;
};

}  // namespace qel::base::log
