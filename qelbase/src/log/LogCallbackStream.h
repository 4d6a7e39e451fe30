#pragma once

#include <boost/shared_ptr.hpp>

#include "log/LogContentQueue.h"
#include "log/LogStream.h"

namespace qel::base::log {

// Hands every message to the application's callback, framed in one buffer.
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

private:
    boost::shared_ptr<LogContentQueue> m_Queue;
    LogCallback m_Callback;
    bool m_WithStorageHeader;
};

}  // namespace qel::base::log
