/*
 * Collects timing and frequency measurements in a protobuf batch and logs the batch through the
 * KPI context at debug level. info, start, mean and end append an item through addItem under the
 * mutex, release it and let checkBatch decide whether the batch is full or old enough to flush.
 * Rate measuring runs beside this: tick keeps a moving average, and emitFrequency appends it and
 * flushes at once. Both share the batch, the clock and m_Mutex, which must allow the owning thread
 * to lock it again, since startRate, stopRate and tick reach flush while holding it.
 */
#include <qel/base/log/KPIMonitor.h>

#include <boost/make_shared.hpp>

#include <qel/base/log/Context.h>
#include <qel/base/log/PerfLog.pb.h>
#include "log/ClassContext.h"
#include "os/Clock.h"
#include "os/ForkSafety.h"
#include "strings/Lookup2.h"

namespace qel::base::log {

namespace {

// Only its DEBUG switch is used: it decides whether readable lines accompany each batch.
struct TraceRole {
    // Used with classContext in flush() to get a context separate from the monitor's own, so the
    // readable lines can be switched without touching its error output.
    static constexpr const char* kSuffix = "Trace";
    static constexpr unsigned int kMask = 0xD08;
};

const char* typeName(int type) {
    switch (type) {
        case NPerfLog::Item::INFO:
            return "Info";
        case NPerfLog::Item::START:
            return "Start";
        case NPerfLog::Item::END:
            return "End";
        case NPerfLog::Item::MEAN:
            return "Mean";
        case NPerfLog::Item::FREQUENCY:
            return "Frequency";
        default:
            return "?";
    }
}

}  // namespace

// The id is the low 24 bits of the name's hash, so casting it to int32_t never gives a negative
// value: 0xABCDEF12 becomes 0xCDEF12. A context without '::KPI' in its name, or no context at all,
// is reported as an error, but the monitor works on.
KPIMonitor::KPIMonitor(Context* kpiContext, const std::string& name, unsigned int flushIntervalMs,
                       NPerfLog::Item* mirror)
    : m_Name(name),
      m_Id(strings::hash(name, 0) & 0xFFFFFFu),
      m_KpiContext(kpiContext),
      m_Mirror(mirror),
      m_Clock(&os::clock::monotonicMicroseconds10),
      m_Mutex("KPIMonitor"),
      m_FlushInterval(flushIntervalMs),
      m_Batch(boost::make_shared<NPerfLog::PerfLog>()) {
    const std::string contextName =
        kpiContext != nullptr && kpiContext->getAnchor() ? kpiContext->getAnchor()->m_Name : "";
    if (contextName.find("::KPI") == std::string::npos)
        classContext<KPIMonitor>().error("Missing postfix '::KPI' at context '%s'",
                                         contextName.c_str());
    // A monitor that the threads of a forking process share stays usable in the child.
    os::guardAcrossFork(m_Mutex, os::ForkRank::Monitor);
}

// Pending items go out first, while the mutex is still guarded; the guard has to be gone before
// the mutex member is destroyed.
KPIMonitor::~KPIMonitor() {
    flush();
    os::unguardAcrossFork(m_Mutex);
}

// Null brings back the monotonic clock. A replacement must count in microseconds too, as the
// readings are stored and divided as such.
void KPIMonitor::setClock(Clock clock) {
    os::ScopedLock lock(m_Mutex);
    m_Clock = clock != nullptr ? clock : &os::clock::monotonicMicroseconds10;
}

// The caller holds m_Mutex. An empty lookup list marks a new batch: its first item also records
// the start time and the entry that maps the id to the name. A startTime of 0 means no duration;
// otherwise 2000000 and a `now` of 2350000 give 350000 us. The returned item belongs to the batch
// and may be used only until the next flush.
NPerfLog::Item* KPIMonitor::addItem(int type, const char* text, uint64_t startTime, uint64_t now) {
    if (m_Batch->lookups_size() == 0) {
        m_BatchStart = now;
        NPerfLog::StringLookup* lookup = m_Batch->add_lookups();
        lookup->set_id(static_cast<int32_t>(m_Id));
        lookup->set_name(m_Name);
    }
    NPerfLog::Item* item = m_Batch->add_items();
    item->set_type(static_cast<NPerfLog::Item::ItemType>(type));
    item->set_timestamp_us(now);
    item->set_id(static_cast<int32_t>(m_Id));
    if (text != nullptr)
        item->set_text(text);
    if (startTime != 0)
        item->set_duration_us(now - startTime);
    return item;
}

// A batch is due at 100 items or once its age reaches the flush interval: with 1000 ms, a batch
// begun at 5000000 us is due at 6000000. No timer runs here, so the age is looked at only when
// another item arrives.
void KPIMonitor::checkBatch(uint64_t now) {
    bool due = false;
    {
        os::ScopedLock lock(m_Mutex);
        if (m_BatchStart == 0)
            return;
        due = m_Batch->items_size() > 99 || (now - m_BatchStart) / 1000 >= m_FlushInterval;
    }
    // The lock is released by now, so another thread may have flushed already; flush() then finds
    // no lookup and returns.
    if (due)
        flush();
}

void KPIMonitor::info(const char* text) {
    uint64_t now;
    {
        os::ScopedLock lock(m_Mutex);
        now = m_Clock();
        addItem(NPerfLog::Item::INFO, text, 0, now);
    }
    checkBatch(now);
}

void KPIMonitor::start(const char* text) {
    uint64_t now;
    {
        os::ScopedLock lock(m_Mutex);
        if (m_Started) {
            classContext<KPIMonitor>().error("Already started");
            return;
        }
        m_Started = true;
        now = m_Clock();
        // Taken from the item, so that later durations count from exactly the timestamp that was
        // logged.
        m_StartTime = addItem(NPerfLog::Item::START, text, 0, now)->timestamp_us();
    }
    checkBatch(now);
}

// Logs the time since start() without ending the measurement, so it may be called repeatedly
// before end().
void KPIMonitor::mean(const char* text) {
    uint64_t now;
    {
        os::ScopedLock lock(m_Mutex);
        if (!m_Started) {
            classContext<KPIMonitor>().error("Not started");
            return;
        }
        now = m_Clock();
        addItem(NPerfLog::Item::MEAN, text, m_StartTime, now);
    }
    checkBatch(now);
}

void KPIMonitor::end(const char* text) {
    uint64_t now;
    {
        os::ScopedLock lock(m_Mutex);
        if (!m_Started) {
            classContext<KPIMonitor>().error("Not started");
            return;
        }
        m_Started = false;
        now = m_Clock();
        const NPerfLog::Item* item = addItem(NPerfLog::Item::END, text, m_StartTime, now);
        // Copied while the lock is held and before checkBatch, because a flush clears the batch
        // that owns the item.
        if (m_Mirror != nullptr)
            m_Mirror->CopyFrom(*item);
    }
    checkBatch(now);
}

bool KPIMonitor::isStarted() {
    os::ScopedLock lock(m_Mutex);
    return m_Started;
}

void KPIMonitor::startRate(unsigned int window, unsigned int intervalMs, const char* text) {
    os::ScopedLock lock(m_Mutex);
    // A rate still running is closed first: stopRate() reports its average and text, which the
    // lines below overwrite.
    if (m_RateActive)
        stopRate();
    m_RateActive = true;
    m_RateCount = 0;
    m_RateWindow = window;
    m_RateInterval = intervalMs;
    if (text != nullptr)
        m_RateText = text;
    m_RateAverage = 0;
    m_LastTick = 0;
    m_ReportStart = 0;
}

void KPIMonitor::tick() {
    os::ScopedLock lock(m_Mutex);
    if (!m_RateActive)
        return;
    const uint64_t now = m_Clock();
    // The first tick has no predecessor and only sets m_LastTick. After that the count is the
    // weight of the average: ticks 20 ms and then 40 ms apart give 50 Hz, then (25 + 1 * 50) / 2 =
    // 37.5 Hz. Once the count has reached the window, a new value weighs 1/window. A window of 0
    // keeps the count at 0, so the division is never reached.
    if (m_RateCount > 0) {
        const double dt = static_cast<double>(now - m_LastTick) * 1e-6;
        const double f = dt > 0 ? 1.0 / dt : dt;
        m_RateAverage = (f + (m_RateCount - 1) * m_RateAverage) / m_RateCount;
    }
    if (m_RateCount < m_RateWindow)
        ++m_RateCount;
    if (m_ReportStart == 0)
        m_ReportStart = now;
    m_LastTick = now;
    // Widened before the multiplication, which would overflow 32 bits from about 4.3 million ms.
    // An interval of 0 reports on every tick.
    if (now - m_ReportStart < static_cast<uint64_t>(m_RateInterval) * 1000)
        return;
    emitFrequency(now);
    m_ReportStart = now;
}

// Always emits a last item, even when the report interval has not passed; without two ticks its
// frequency is 0.
void KPIMonitor::stopRate() {
    os::ScopedLock lock(m_Mutex);
    if (!m_RateActive) {
        classContext<KPIMonitor>().error("Rate already off");
        return;
    }
    emitFrequency(m_Clock());
    m_RateActive = false;
}

bool KPIMonitor::isRateActive() {
    os::ScopedLock lock(m_Mutex);
    return m_RateActive;
}

// The caller holds m_Mutex. The mirror is filled before flush() clears the item, and the flush
// also sends whatever other items were waiting.
void KPIMonitor::emitFrequency(uint64_t now) {
    NPerfLog::Item* item = addItem(NPerfLog::Item::FREQUENCY,
                                   m_RateText.empty() ? nullptr : m_RateText.c_str(), 0, now);
    item->set_frequency_hz(m_RateAverage);
    if (m_Mirror != nullptr)
        m_Mirror->CopyFrom(*item);
    flush();
}

void KPIMonitor::flush() {
    os::ScopedLock lock(m_Mutex);
    if (m_Batch->lookups_size() == 0)
        return;
    // Without a context the items are discarded, but the batch is still cleared below, so it
    // cannot grow without end.
    if (m_KpiContext != nullptr) {
        m_KpiContext->debug(*m_Batch);
        if (classContext<KPIMonitor, TraceRole>().isDebug()) {
            for (const NPerfLog::Item& item : m_Batch->items()) {
                const unsigned long long timestamp = item.timestamp_us();
                if (item.type() == NPerfLog::Item::FREQUENCY)
                    m_KpiContext->debug("%s %s %lluus %lfHz %s", m_Name.c_str(),
                                        typeName(item.type()), timestamp, item.frequency_hz(),
                                        item.text().c_str());
                else
                    m_KpiContext->debug(
                        "%s %s %lluus %lluus %s", m_Name.c_str(), typeName(item.type()), timestamp,
                        static_cast<unsigned long long>(item.duration_us()), item.text().c_str());
            }
        }
    }
    // Clearing removes the lookup as well, which makes the next addItem start a new batch with its
    // own name entry and start time.
    m_Batch->Clear();
    m_BatchStart = 0;
}

}  // namespace qel::base::log
