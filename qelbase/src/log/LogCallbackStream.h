#pragma once

#include <boost/shared_ptr.hpp>

#include <qel/base/os/Mutex.h>
#include "log/LogContentQueue.h"
#include "log/LogStream.h"

namespace qel::base::log {

// Hands every message to the application's callback, framed in one buffer. The callback is
// called by one thread at a time, in message-counter order; a callback that logs itself comes
// back into the stream on the same thread, and its message is framed apart from the one the
// callback is looking at.
class LogCallbackStream : public LogStream {
public:
    // The callback must not be null.
    LogCallbackStream(boost::shared_ptr<LogContentQueue> queue, LogCallback callback,
                      bool withStorageHeader);
    ~LogCallbackStream() override;

    bool isConnected() override { return true; }
    void write(const char* data, size_t length) override;
    unsigned int queueSize() override;
    void onConnected() override;
    bool serialisesOwnWrites() const override { return true; }

private:
    boost::shared_ptr<LogContentQueue> m_Queue;
    LogCallback m_Callback;
    bool m_WithStorageHeader;
    // Callback calls in progress on the thread that holds the mutex.
    unsigned int m_Depth;
    os::Mutex m_Mutex;
};

}  // namespace qel::base::log
