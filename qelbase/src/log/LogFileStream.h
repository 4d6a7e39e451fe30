#pragma once

#include <stdint.h>

#include <string>

#include <boost/shared_ptr.hpp>

#include <qel/base/os/Mutex.h>
#include "log/LogContentQueue.h"
#include "log/LogStream.h"

namespace qel::base::log {

// Writes every message into a file (truncated when opened), each with one write(2), so a
// message is in the kernel when write() returns.
//
// A message is in the file whole or not at all: a short or failed write into a regular file
// (full file system, file size limit) is rolled back to the end of the last whole message, and
// the message is counted as lost (lostMessages); the next message that gets through reports the
// count at ERROR. A file that cannot be opened makes the stream write nothing, and every
// message counts as lost.
//
// A FIFO is opened without blocking and written without blocking, with SIGPIPE held off:
// - no reader: the open fails; messages are lost (counted) until a reader is there, which the
//   stream looks for again at most every 100 ms, when messages arrive;
// - a full FIFO: a message waits up to 100 ms for room, then is lost; while the reader stays
//   stalled, further messages are lost without waiting;
// - the reader leaves: the message is lost, the FIFO closed, and a new reader is looked for.
// A message larger than the FIFO's atomic write size that could only be written in part would
// leave the reader out of step for good, so the FIFO is then closed (the reader sees the end of
// the stream) and opened again for the next reader.
class LogFileStream : public LogStream {
public:
    LogFileStream(boost::shared_ptr<LogContentQueue> queue, const std::string& path,
                  bool withStorageHeader);
    ~LogFileStream() override;

    bool isConnected() override { return true; }
    void write(const char* data, size_t length) override;
    unsigned int queueSize() override;
    void onConnected() override;
    bool serialisesOwnWrites() const override { return true; }

    bool isOpen() const;

private:
    enum class Kind { Unopenable, Regular, Fifo, Other };

    // Opens the path without blocking; with the mutex held once the stream is attached.
    void open(bool first);
    // Opens the FIFO again if a reader may have come; with the mutex held.
    bool reopenFifo();
    // Writes the whole frame; false when it did not get into the output whole.
    bool deliver(const unsigned char* bytes, size_t size);
    bool deliverToFifo(const unsigned char* bytes, size_t size);
    // Takes the `written` bytes of a message that failed midway out of the file again.
    void rollBack(size_t written);
    void closeOutput();

    boost::shared_ptr<LogContentQueue> m_Queue;
    std::string m_Path;
    int m_Fd;
    Kind m_Kind;
    bool m_WithStorageHeader;
    // FIFO: the earliest time (monotonic milliseconds) to look for a reader again.
    uint64_t m_NextOpenAttempt;
    // FIFO: the last message found the FIFO full for the whole wait.
    bool m_Stalled;
    mutable os::Mutex m_Mutex;
};

}  // namespace qel::base::log
