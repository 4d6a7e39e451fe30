#include "log/LogCallbackStream.h"

namespace qel::base::log {

LogCallbackStream::LogCallbackStream(boost::shared_ptr<LogContentQueue> queue, LogCallback callback,
                                     bool withStorageHeader)
    : m_Queue(std::move(queue)), m_Callback(callback), m_WithStorageHeader(withStorageHeader) {
    if (m_Queue)
        m_Queue->setLogStream(this);
}

LogCallbackStream::~LogCallbackStream() {
    if (m_Queue)
        m_Queue->detachLogStream(this);
}

void LogCallbackStream::write(const char* data, size_t length) {
    size_t size = 0;
    const unsigned char* bytes = frame(data, length, m_WithStorageHeader, size);
    m_Callback(reinterpret_cast<const char*>(bytes), size);
}

unsigned int LogCallbackStream::queueSize() {
    return m_Queue ? m_Queue->queueSize() : 0;
}

void LogCallbackStream::onConnected() {
    if (m_Queue)
        m_Queue->onConnected();
}

}  // namespace qel::base::log
