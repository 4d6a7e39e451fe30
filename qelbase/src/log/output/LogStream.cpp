#include "log/output/LogStream.h"

#include <string.h>

#include <qel/base/log/Context.h>
#include <qel/base/log/ProcessState.h>
#include "log/dlt/Encoding.h"
#include "log/output/LogContentQueue.h"
#include "os/Clock.h"

namespace qel::base::log {

namespace {

// A stream that keeps failing reports its losses at most this often.
constexpr unsigned int kLossReportIntervalMs = 5000;

// Record timestamps are 100 us units, 32 bits wide (they wrap after about five days).
constexpr uint64_t kUnitsPerMillisecond = 10;
constexpr uint64_t kTimestampRange = uint64_t(1) << 32;
// A piece's own timestamp stands for the framing time when it is at most this much older than
// the stream's last clock reading...
constexpr uint64_t kTimestampLagUnits = 10;
// ... and that reading is at most this old (in the piece's own terms).
constexpr uint64_t kClockReadingLifeUnits = 10000;

// ECU, then the big-endian TMSP.
constexpr size_t kTimestampOffset = 4;

uint32_t pieceTimestamp(const char* data) {
    const auto* p = reinterpret_cast<const unsigned char*>(data + kTimestampOffset);
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// The 64-bit value of a wrapped 32-bit timestamp, taken as the one nearest to `near`.
uint64_t unwrapped(uint32_t timestamp, uint64_t near) {
    uint64_t full = (near & ~(kTimestampRange - 1)) | timestamp;
    if (full > near + kTimestampRange / 2)
        full -= kTimestampRange;
    else if (full + kTimestampRange / 2 < near)
        full += kTimestampRange;
    return full;
}

}  // namespace

LogStream::LogStream(boost::shared_ptr<LogContentQueue> queue)
    : m_Queue(std::move(queue)),
      m_Counter(0),
      m_StorageHeader(state::ecuId()),
      m_ClockRead(os::clock::timestamp100us()),
      m_ReportLimiter(kLossReportIntervalMs) {
    dlt::raw::id(m_Ecu, m_StorageHeader.ecuId());
}

LogStream::~LogStream() {
    detachFromQueue();
}

void LogStream::attachToQueue() {
    if (m_Queue)
        m_Queue->setLogStream(this);
}

void LogStream::detachFromQueue() {
    if (m_Queue)
        m_Queue->detachLogStream(this);
}

unsigned int LogStream::queueSize() {
    return m_Queue ? m_Queue->queueSize() : 0;
}

void LogStream::onConnected() {
    if (m_Queue)
        m_Queue->onConnected();
}

size_t LogStream::framedSize(size_t length, bool withStorageHeader) {
    return (withStorageHeader ? dlt::kStorageHeaderSize : 0) + dlt::kFramePrefixSize + length;
}

void LogStream::useRealtimeStorageClock() {
    m_Realtime = true;
    m_ClockRead.store(0, std::memory_order_relaxed);
}

uint64_t LogStream::storageMilliseconds(const char* data, size_t length) {
    const uint64_t read = m_ClockRead.load(std::memory_order_relaxed);
    const int64_t offset = m_RealtimeOffsetMs.load(std::memory_order_relaxed);
    if (length >= kTimestampOffset + 4 && read != 0) {
        const uint64_t own = unwrapped(pieceTimestamp(data), read);
        if (own + kTimestampLagUnits >= read && own <= read + kClockReadingLifeUnits)
            return static_cast<uint64_t>(static_cast<int64_t>(own / kUnitsPerMillisecond) + offset);
    }
    const uint64_t now = os::clock::timestamp100us();
    int64_t nowOffset = 0;
    if (m_Realtime) {
        struct timespec wall;
        clock_gettime(CLOCK_REALTIME, &wall);
        const int64_t wallMs = static_cast<int64_t>(wall.tv_sec) * 1000 + wall.tv_nsec / 1000000;
        nowOffset = wallMs - static_cast<int64_t>(now / kUnitsPerMillisecond);
        m_RealtimeOffsetMs.store(nowOffset, std::memory_order_relaxed);
    }
    m_ClockRead.store(now, std::memory_order_relaxed);
    return static_cast<uint64_t>(static_cast<int64_t>(now / kUnitsPerMillisecond) + nowOffset);
}

void LogStream::frameAt(unsigned char* at, const char* data, size_t length, bool withStorageHeader,
                        uint8_t counter) {
    unsigned char* prefix = at;
    if (withStorageHeader) {
        const uint64_t ms = storageMilliseconds(data, length);
        dlt::raw::bytes(
            dlt::raw::littleEndian32(dlt::raw::littleEndian32(at + 4, dlt::storageSeconds(ms)),
                                     dlt::storageMicroseconds(ms)),
            m_Ecu, sizeof m_Ecu);
        prefix = at + dlt::kStorageHeaderSize;
        prefix[0] = dlt::kHtypVerboseLog;
    }
    dlt::raw::bytes(dlt::raw::bigEndian16(dlt::raw::put8(prefix + 1, counter),
                                          static_cast<uint16_t>(length + dlt::kFramePrefixSize)),
                    data, length);
    // Stores of a thread stopped between two instructions are all in memory up to that point,
    // so ordering them in the compiled code is enough.
    std::atomic_signal_fence(std::memory_order_release);
    if (withStorageHeader)
        dlt::raw::storagePattern(at);
    else
        prefix[0] = dlt::kHtypVerboseLog;
}

void LogStream::writeFramed(const char* data, size_t length, dlt::ByteStream& out,
                            bool withStorageHeader) {
    if (unsigned char* at = out.claim(framedSize(length, withStorageHeader)))
        frameAt(at, data, length, withStorageHeader, m_Counter++);
}

const unsigned char* LogStream::frame(const char* data, size_t length, bool withStorageHeader,
                                      size_t& framedLength) {
    const size_t size = framedSize(length, withStorageHeader);
    if (m_Frame.size() < size)
        m_Frame.resize(size);
    frameAt(m_Frame.data(), data, length, withStorageHeader, m_Counter++);
    framedLength = size;
    return m_Frame.data();
}

void LogStream::countLost(unsigned int count) {
    m_Lost.fetch_add(count, std::memory_order_relaxed);
    m_LossUnreported.store(true, std::memory_order_release);
}

void LogStream::reportPendingLosses(Context& context, const char* what) {
    if (LogContentQueue::callingUnderMutex())
        return;
    // Taken before logging: the report travels through this stream again and must not report
    // itself. A report the limiter holds back stays pending for a later message.
    if (!m_LossUnreported.exchange(false, std::memory_order_acq_rel))
        return;
    if (m_ReportLimiter.shouldSuppress(what)) {
        m_LossUnreported.store(true, std::memory_order_release);
        return;
    }
    context.error("Writing %s failed, %u records lost", what, lostMessages());
}

}  // namespace qel::base::log
