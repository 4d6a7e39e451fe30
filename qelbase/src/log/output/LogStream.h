#pragma once

#include <stdint.h>

#include <atomic>
#include <vector>

#include <boost/shared_ptr.hpp>

#include <qel/base/log/ILogStream.h>
#include <qel/base/log/Limiters.h>
#include "log/dlt/ByteStream.h"
#include "log/dlt/StorageHeader.h"

namespace qel::base::log {

class Context;
class LogContentQueue;

// Base of the streams that turn content pieces into complete DLT messages: optional storage
// header, HTYP, message counter and LEN in front of the piece.
//
// The steps every stream shares are taken here once: a stream is attached to its queue as the
// last step of its constructor (attachToQueue) and detached as the first step of its destructor
// (detachFromQueue), so the queue never calls a stream that is not whole; the queue's size and
// the report and drain at a connection (onConnected) go to that queue. A stream implements
// isConnected and write.
//
// Unless a stream says it serialises its own writes (serialisesOwnWrites), its writes arrive
// under the content queue's mutex, so m_Counter and the frame buffer need no lock of their own.
// Streams that serialise themselves are called by the queue without any lock, by several
// threads at once; frameAt and storageMilliseconds are safe for that.
//
// Storage time: the monotonic clock in milliseconds when the message is framed. A piece made by
// this process carries the record's own clock reading (TMSP, 100 us units, 32 bits), taken
// moments before; it is used when it is no older than the stream's last clock reading minus one
// millisecond and that reading is less than a second old, so a record costs one clock reading.
// Pieces that waited (replayed, kept while disconnected) or came from another clock, and one
// piece a second, make the stream read the clock itself.
//
// Every message a stream fails to deliver is counted (lostMessages). After a failure, the first
// message delivered again reports the count at ERROR through the stream's own context, at most
// once per interval; the report is logged outside the stream's write path, so it cannot recurse
// into a write that is failing.
class LogStream : public ILogStream {
protected:
    // Writes for `queue` (null: a stream nobody feeds). The storage header's ECU id is the
    // process-wide ECU id at construction.
    explicit LogStream(boost::shared_ptr<LogContentQueue> queue);
    ~LogStream() override;

    // The last step of a derived constructor: from here on the queue calls this stream.
    void attachToQueue();
    // The first step of a derived destructor: once it returns the queue never calls this stream
    // again. A stream that a newer one replaced leaves the newer one attached.
    void detachFromQueue();

    static size_t framedSize(size_t length, bool withStorageHeader);
    // Frames one piece into `out` and advances m_Counter.
    void writeFramed(const char* data, size_t length, dlt::ByteStream& out, bool withStorageHeader);
    // Frames one piece into the stream's reusable buffer (grown only when a larger piece
    // arrives) and advances m_Counter; the result stays valid until the next call.
    const unsigned char* frame(const char* data, size_t length, bool withStorageHeader,
                               size_t& framedLength);
    // Frames one piece with the given counter into `at` (framedSize bytes). The first bytes of
    // the message (storage pattern, or HTYP) are stored last, so a writer stopped midway (the
    // process killed) leaves no valid message start in front of an incomplete message.
    void frameAt(unsigned char* at, const char* data, size_t length, bool withStorageHeader,
                 uint8_t counter);
    // The storage time of a piece framed now, in monotonic milliseconds (or wall-clock ones).
    uint64_t storageMilliseconds(const char* data, size_t length);
    // Storage times from the wall clock: the monotonic time plus the clocks' difference, read
    // again whenever the stream reads the clock itself (at least once a second).
    void useRealtimeStorageClock();

    // Counts `count` messages that did not reach the output.
    void countLost(unsigned int count = 1);
    // After a delivered message: reports the losses since the last report, if there were any.
    // Call it with no lock of the stream held. `what` names the output in the report.
    void reportLosses(Context& context, const char* what) {
        if (m_LossUnreported.load(std::memory_order_relaxed))
            reportPendingLosses(context, what);
    }

public:
    // Pieces waiting in the queue behind the stream.
    unsigned int queueSize() override;
    // Reports the queue's kept and lost pieces and drains them into the attached stream.
    void onConnected() override;

    // Messages this stream failed to deliver.
    unsigned int lostMessages() const { return m_Lost.load(std::memory_order_relaxed); }

    // True when the stream guards its writes itself and may be called by several threads at
    // once; the queue then calls it without holding its own mutex.
    virtual bool serialisesOwnWrites() const { return false; }

protected:
    const boost::shared_ptr<LogContentQueue> m_Queue;
    uint8_t m_Counter;
    std::atomic<unsigned int> m_Lost{0};
    dlt::StorageHeader m_StorageHeader;

private:
    void reportPendingLosses(Context& context, const char* what);

    // The storage header's ECU field.
    unsigned char m_Ecu[4];
    // The stream's last clock reading, 100 us units of the monotonic clock.
    std::atomic<uint64_t> m_ClockRead;
    // Wall clock less monotonic clock in milliseconds, for wall-clock storage times.
    bool m_Realtime = false;
    std::atomic<int64_t> m_RealtimeOffsetMs{0};
    std::vector<unsigned char> m_Frame;
    // Set by a loss, taken by the next report.
    std::atomic<bool> m_LossUnreported{false};
    LimitByTime m_ReportLimiter;
};

}  // namespace qel::base::log
