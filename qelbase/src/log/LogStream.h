#pragma once

#include <stdint.h>

#include <atomic>

#include <vector>

#include <qel/base/log/ILogStream.h>
#include "log/dlt/ByteStream.h"
#include "log/dlt/StorageHeader.h"

namespace qel::base::log {

// Base of the streams that turn content pieces into complete DLT messages: optional storage
// header, HTYP, message counter and LEN in front of the piece. Writes arrive under the content
// queue's mutex, so the counter and the frame buffer need no lock of their own.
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

public:
    // Messages this stream failed to deliver.
    unsigned int lostMessages() const { return m_Lost.load(std::memory_order_relaxed); }

protected:
    uint8_t m_Counter;
    std::atomic<unsigned int> m_Lost{0};
    dlt::StorageHeader m_StorageHeader;

private:
    static size_t framedSize(size_t length, bool withStorageHeader);
    // Frames into `at`, which has room for framedSize() bytes.
    void frameInto(unsigned char* at, const char* data, size_t length, bool withStorageHeader);

    std::vector<unsigned char> m_Frame;
};

}  // namespace qel::base::log
