#include "log/LogFileStream.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

namespace qel::base::log {

LogFileStream::LogFileStream(boost::shared_ptr<LogContentQueue> queue, const std::string& path,
                             bool withStorageHeader)
    : m_Queue(std::move(queue)),
      m_Fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)),
      m_WithStorageHeader(withStorageHeader) {
    if (m_Queue)
        m_Queue->setLogStream(this);
}

LogFileStream::~LogFileStream() {
    if (m_Queue)
        m_Queue->detachLogStream(this);
    if (m_Fd >= 0)
        ::close(m_Fd);
}

void LogFileStream::write(const char* data, size_t length) {
    if (m_Fd < 0)
        return;
    size_t size = 0;
    const unsigned char* bytes = frame(data, length, m_WithStorageHeader, size);
    // One write(2) per message; the loop only continues after an interruption or a short write.
    while (size > 0) {
        const ssize_t written = ::write(m_Fd, bytes, size);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            m_Lost.fetch_add(1, std::memory_order_relaxed);
            return;
        }
        bytes += written;
        size -= static_cast<size_t>(written);
    }
}

unsigned int LogFileStream::queueSize() {
    return m_Queue ? m_Queue->queueSize() : 0;
}

void LogFileStream::onConnected() {
    if (m_Queue)
        m_Queue->onConnected();
}

}  // namespace qel::base::log
