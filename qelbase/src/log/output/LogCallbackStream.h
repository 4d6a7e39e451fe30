#pragma once

#include <boost/shared_ptr.hpp>

#include <qel/base/os/Mutex.h>
#include "log/output/LogContentQueue.h"
#include "log/output/LogStream.h"

namespace qel::base::log {

// Hands every message to the application's callback, framed in one buffer. Messages are framed
// on the calling threads; the callback is called by one thread at a time, in message-counter
// order, with the framed bytes of the calling thread. A callback that logs itself comes back
// into the stream on the same thread.
class LogCallbackStream : public LogStream {
public:
    // The callback must not be null.
    LogCallbackStream(boost::shared_ptr<LogContentQueue> queue, LogCallback callback,
                      bool withStorageHeader);
    ~LogCallbackStream() override;

    bool isConnected() override { return true; }
    void write(const char* data, size_t length) override;
    bool serialisesOwnWrites() const override { return true; }

private:
    void deliver(unsigned char* frame, size_t size);

    LogCallback m_Callback;
    bool m_WithStorageHeader;
    // Serialises the callback calls and guards the message counter beside it, on a cache line
    // of their own (the fields above are read by every writer).
    alignas(64) os::Mutex m_Mutex;
    uint8_t m_CallCounter;
};

}  // namespace qel::base::log
