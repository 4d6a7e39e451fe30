/*
 * Builds DLT messages from content pieces and keeps account of those a stream could not deliver.
 * Framing goes through writeFramed(), which claims the room and fills it front to back; frame()
 * supplies the reusable buffer. Losses pass from countLost() to reportLosses() through a pending
 * flag beside a running count.
 */
#include "log/LogStream.h"

#include <qel/base/log/Context.h>
#include <qel/base/log/ProcessState.h>
#include "log/LogContentQueue.h"
#include "log/dlt/Encoding.h"
#include "os/Clock.h"

namespace qel::base::log {

namespace {

// A stream that keeps failing reports its losses at most this often.
constexpr unsigned int kLossReportIntervalMs = 5000;

}  // namespace

LogStream::LogStream()
    : m_Counter(0), m_StorageHeader(state::ecuId()), m_ReportLimiter(kLossReportIntervalMs) {}

size_t LogStream::framedSize(size_t length, bool withStorageHeader) {
    return (withStorageHeader ? dlt::kStorageHeaderSize : 0) + dlt::kFramePrefixSize + length;
}

void LogStream::frameInto(unsigned char* at, const char* data, size_t length,
                          bool withStorageHeader) {
    if (withStorageHeader) {
        m_StorageHeader.setTime(os::clock::monotonicMilliseconds());
        at = dlt::raw::storageFields(dlt::raw::storagePattern(at), m_StorageHeader.seconds(),
                                     m_StorageHeader.microseconds(), m_StorageHeader.ecuId());
    }
    // LEN counts prefix and piece but not the storage header. The 8-bit counter wraps, so 255 is
    // followed by 0.
    at = dlt::raw::framePrefix(at, dlt::kHtypVerboseLog, m_Counter++,
                               static_cast<uint16_t>(length + dlt::kFramePrefixSize));
    dlt::raw::bytes(at, data, length);
}

void LogStream::writeFramed(const char* data, size_t length, dlt::ByteStream& out,
                            bool withStorageHeader) {
    // Room is claimed before framing, so a refused claim writes nothing and uses up no counter
    // value.
    if (unsigned char* at = out.claim(framedSize(length, withStorageHeader))) {
        frameInto(at, data, length, withStorageHeader);
    }
}

const unsigned char* LogStream::frame(const char* data, size_t length, bool withStorageHeader,
                                      size_t& framedLength) {
    const size_t size = framedSize(length, withStorageHeader);
    if (m_Frame.size() < size)
        m_Frame.resize(size);
    dlt::ByteStream out(m_Frame.data(), size);
    writeFramed(data, length, out, withStorageHeader);
    framedLength = out.size();
    return m_Frame.data();
}

void LogStream::countLost(unsigned int count) {
    // Counted before the flag is released, so whoever takes the flag set here sees this loss.
    m_Lost.fetch_add(count, std::memory_order_relaxed);
    m_LossUnreported.store(true, std::memory_order_release);
}

void LogStream::reportLosses(Context& context, const char* what) {
    // Logging under a queue's mutex could take LogMutex in the wrong order, so the report waits
    // for a later message.
    if (!m_LossUnreported.load(std::memory_order_relaxed) || LogContentQueue::callingUnderMutex())
        return;
    // Taken before logging: the report travels through this stream again and must not report
    // itself. A report the limiter holds back stays pending for a later message.
    if (!m_LossUnreported.exchange(false, std::memory_order_acq_rel))
        return;
    if (m_ReportLimiter.shouldSuppress(what)) {
        m_LossUnreported.store(true, std::memory_order_release);
        return;
    }
    // The figure is the running total: after 3 losses are reported and 2 more occur, the next
    // report says 5.
    context.error("Writing %s failed, %u records lost", what, lostMessages());
}

}  // namespace qel::base::log
