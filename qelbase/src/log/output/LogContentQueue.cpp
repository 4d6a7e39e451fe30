#include "log/output/LogContentQueue.h"

#include <qel/base/log/LogAssertions.h>
#include "log/ClassContext.h"
#include "log/output/LogStream.h"
#include "os/ReadSection.h"

namespace qel::base::log {

namespace {

// Calls into a stream that this thread makes while holding a queue's mutex, counted so that a
// stream does not log from inside them (the record path may need "LogMutex", which is taken
// before a queue's mutex).
thread_local unsigned int t_CallsUnderMutex = 0;

class UnderMutex {
public:
    UnderMutex() { ++t_CallsUnderMutex; }
    ~UnderMutex() { --t_CallsUnderMutex; }
    UnderMutex(const UnderMutex&) = delete;
    UnderMutex& operator=(const UnderMutex&) = delete;
};

bool isConcurrent(ILogStream* stream) {
    const auto* own = dynamic_cast<LogStream*>(stream);
    return own != nullptr && own->serialisesOwnWrites();
}

}  // namespace

bool LogContentQueue::callingUnderMutex() {
    return t_CallsUnderMutex != 0;
}

boost::shared_ptr<LogContentQueue> LogContentQueue::create(unsigned int capacity) {
    return boost::shared_ptr<LogContentQueue>(new LogContentQueue(capacity));
}

LogContentQueue::LogContentQueue(unsigned int capacity)
    : m_LogStream(nullptr), m_Capacity(capacity), m_Lost(0), m_Mutex("LogContentQueue") {
    classContext<LogContentQueue>();
}

LogContentQueue::~LogContentQueue() = default;

void LogContentQueue::write(const char* data, size_t length) {
    // The section keeps the stream read here alive until the write is done: a replacement
    // waits for it.
    os::ReadSection section;
    if (ILogStream* direct = m_Direct.load(std::memory_order_seq_cst)) {
        if (direct->isConnected()) {
            direct->write(data, length);
            return;
        }
    }
    os::ScopedLock lock(m_Mutex);
    writeLocked(data, length);
}

void LogContentQueue::writeLocked(const char* data, size_t length) {
    if (m_LogStream != nullptr && m_LogStream->isConnected()) {
        UnderMutex under;
        m_LogStream->write(data, length);
        return;
    }
    keep(data, length);
}

void LogContentQueue::keep(const char* data, size_t length) {
    if (m_Capacity == 0) {
        ++m_Lost;
        ++m_LostTotal;
        return;
    }
    if (m_Pieces.size() >= m_Capacity) {
        m_Pieces.pop_front();
        ++m_Lost;
        ++m_LostTotal;
    }
    m_Pieces.emplace_back(data, length);
}

unsigned int LogContentQueue::queueSize() {
    os::ScopedLock lock(m_Mutex);
    return static_cast<unsigned int>(m_Pieces.size());
}

unsigned int LogContentQueue::lostTotal() {
    os::ScopedLock lock(m_Mutex);
    return m_LostTotal;
}

unsigned int LogContentQueue::lost() {
    os::ScopedLock lock(m_Mutex);
    return m_Lost;
}

void LogContentQueue::onConnected() {
    classContext<LogContentQueue>().debug("Queue saved:%u lost:%u", queueSize(), lost());
    os::ScopedLock lock(m_Mutex);
    drain();
}

void LogContentQueue::send(const char* data, size_t length) {
    os::ScopedLock lock(m_Mutex);
    if (m_LogStream != nullptr) {
        UnderMutex under;
        m_LogStream->send(data, length);
    }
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

void LogContentQueue::handOverKept() {
    UnderMutex under;
    while (!m_Pieces.empty()) {
        const std::string& piece = m_Pieces.front();
        m_LogStream->send(piece.data(), piece.size());
        m_Pieces.pop_front();
    }
}

void LogContentQueue::setLogStream(ILogStream* stream) {
    replaceLogStream(nullptr, stream, false);
}

void LogContentQueue::detachLogStream(ILogStream* stream) {
    replaceLogStream(stream, nullptr, true);
}

void LogContentQueue::replaceLogStream(ILogStream* expected, ILogStream* stream,
                                       bool onlyIfAttached) {
    {
        os::ScopedLock lock(m_Mutex);
        if (onlyIfAttached && m_LogStream != expected)
            return;
        m_LogStream = nullptr;
        m_Direct.store(nullptr, std::memory_order_seq_cst);
    }
    // Pieces arriving meanwhile are kept. Writers that took the previous stream are all inside
    // read sections begun before this point.
    os::waitForReaders();
    if (stream == nullptr)
        return;
    os::ScopedLock lock(m_Mutex);
    m_LogStream = stream;
    if (stream->isConnected())
        handOverKept();
    if (isConcurrent(stream))
        m_Direct.store(stream, std::memory_order_seq_cst);
}

}  // namespace qel::base::log
