/*
 * Frames each piece and hands it to the application's callback with m_Mutex held throughout,
 * because the queue calls this stream without its own lock.
 */
#include "log/LogCallbackStream.h"

#include <vector>

#include "log/ClassContext.h"
#include "log/dlt/ByteStream.h"

namespace qel::base::log {

LogCallbackStream::LogCallbackStream(boost::shared_ptr<LogContentQueue> queue, LogCallback callback,
                                     bool withStorageHeader)
    : m_Queue(std::move(queue)),
      m_Callback(callback),
      m_WithStorageHeader(withStorageHeader),
      m_Depth(0),
      m_Mutex("LogCallbackStream") {
    classContext<LogCallbackStream>();
    // Attached last, with all members set: this call may already hand over kept pieces, and other
    // threads can write from here on.
    if (m_Queue)
        m_Queue->setLogStream(this);
}

LogCallbackStream::~LogCallbackStream() {
    if (m_Queue)
        m_Queue->detachLogStream(this);
}

void LogCallbackStream::write(const char* data, size_t length) {
    os::ScopedLock lock(m_Mutex);
    size_t size = 0;
    const unsigned char* bytes;
    std::vector<unsigned char> nested;
    if (m_Depth == 0) {
        bytes = frame(data, length, m_WithStorageHeader, size);
    } else {
        // The outer callback may still be reading m_Frame, which frame() would overwrite or
        // reallocate, so a re-entrant message gets a local buffer.
        nested.resize(length + 32);
        dlt::ByteStream out(nested.data(), nested.size());
        writeFramed(data, length, out, m_WithStorageHeader);
        bytes = nested.data();
        size = out.size();
    }
    ++m_Depth;
    m_Callback(reinterpret_cast<const char*>(bytes), size);
    --m_Depth;
}

unsigned int LogCallbackStream::queueSize() {
    return m_Queue ? m_Queue->queueSize() : 0;
}

void LogCallbackStream::onConnected() {
    if (m_Queue)
        m_Queue->onConnected();
}

}  // namespace qel::base::log
