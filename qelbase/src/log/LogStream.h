#pragma once

#include <stdint.h>

#include <atomic>
#include <vector>

#include <qel/base/log/ILogStream.h>
#include <qel/base/log/Limiters.h>
#include "log/dlt/ByteStream.h"
#include "log/dlt/StorageHeader.h"

namespace qel::base::log {

class Context;

// Base of the streams that turn content pieces into complete DLT messages: optional storage
// header, HTYP, message counter and LEN in front of the piece.
//
// Unless a stream says it serialises its own writes (serialisesOwnWrites), its writes arrive
// under the content queue's mutex, so the counter and the frame buffer need no lock of their
// own. Streams that serialise themselves are called by the queue without its mutex.
//
// Every message a stream fails to deliver is counted (lostMessages). After a failure, the first
// message delivered again reports the count at ERROR through the stream's own context, at most
// once per interval; the report is logged outside the stream's write path, so it cannot recurse
// into a write that is failing.
class LogStream : public ILogStream {
protected:
    // The storage header's ECU id is the process-wide ECU id at construction.
    LogStream();

    // Frames one piece into `out` and advances the counter.
    void writeFramed(const char* data, size_t length, dlt::ByteStream& out, bool withStorageHeader);
    // Frames one piece into the stream's reusable buffer (grown only when a larger piece
    // arrives); the result stays valid until the next call.
    const unsigned char* frame(const char* data, size_t length, bool withStorageHeader,
                               size_t& framedLength);

    // Counts `count` messages that did not reach the output.
    void countLost(unsigned int count = 1);
    // After a delivered message: reports the losses since the last report, if there were any.
    // Call it with no lock of the stream held. `what` names the output in the report.
    void reportLosses(Context& context, const char* what);

public:
    // Messages this stream failed to deliver.
    unsigned int lostMessages() const { return m_Lost.load(std::memory_order_relaxed); }

    // True when the stream guards its writes itself and may be called by several threads at
    // once; the queue then calls it without holding its own mutex.
    virtual bool serialisesOwnWrites() const { return false; }

protected:
    uint8_t m_Counter;
    std::atomic<unsigned int> m_Lost{0};
    dlt::StorageHeader m_StorageHeader;

private:
    static size_t framedSize(size_t length, bool withStorageHeader);
    // Frames into `at`, which has room for framedSize() bytes.
    void frameInto(unsigned char* at, const char* data, size_t length, bool withStorageHeader);

    std::vector<unsigned char> m_Frame;
    // Set by a loss, taken by the next report.
    std::atomic<bool> m_LossUnreported{false};
    LimitByTime m_ReportLimiter;
};

}  // namespace qel::base::log
