#include "log/LogContentQueue.h"

#include <qel/base/log/Context.h>
#include <qel/base/log/LogAssertions.h>

namespace qel::base::log {

namespace {

ContextStandard& queueLog() {
    static ContextStandard s_Log(typeid(LogContentQueue), nullptr);
    return s_Log;
}

}  // namespace

boost::shared_ptr<LogContentQueue> LogContentQueue::create(unsigned int capacity) {
    return boost::shared_ptr<LogContentQueue>(new LogContentQueue(capacity));
}

LogContentQueue::LogContentQueue(unsigned int capacity)
    : m_LogStream(nullptr), m_Capacity(capacity), m_Lost(0), m_Mutex("LogContentQueue") {
    queueLog();
}

LogContentQueue::~LogContentQueue() = default;

void LogContentQueue::write(const char* data, size_t length) {
    os::ScopedLock lock(m_Mutex);
    if (m_LogStream != nullptr && m_LogStream->isConnected()) {
        m_LogStream->write(data, length);
        return;
    }
    if (m_Capacity == 0) {
        ++m_Lost;
        return;
    }
    if (m_Pieces.size() >= m_Capacity) {
        m_Pieces.pop_front();
        ++m_Lost;
    }
    m_Pieces.emplace_back(data, length);
}

unsigned int LogContentQueue::queueSize() {
    os::ScopedLock lock(m_Mutex);
    return static_cast<unsigned int>(m_Pieces.size());
}

unsigned int LogContentQueue::lost() {
    os::ScopedLock lock(m_Mutex);
    return m_Lost;
}

void LogContentQueue::onConnected() {
    queueLog().debug("Queue saved:%u lost:%u", queueSize(), lost());
    os::ScopedLock lock(m_Mutex);
    drain();
}

void LogContentQueue::send(const char* data, size_t length) {
    os::ScopedLock lock(m_Mutex);
    if (m_LogStream != nullptr)
        m_LogStream->send(data, length);
}

void LogContentQueue::drain() {
    os::ScopedLock lock(m_Mutex);
    QEL_ASSERT(m_LogStream != 0);
    while (!m_Pieces.empty()) {
        const std::string& piece = m_Pieces.front();
        send(piece.data(), piece.size());
        m_Pieces.pop_front();
    }
    m_Lost = 0;
}

void LogContentQueue::setLogStream(ILogStream* stream) {
    os::ScopedLock lock(m_Mutex);
    m_LogStream = stream;
}

void LogContentQueue::detachLogStream(ILogStream* stream) {
    os::ScopedLock lock(m_Mutex);
    if (m_LogStream == stream)
        m_LogStream = nullptr;
}

}  // namespace qel::base::log
