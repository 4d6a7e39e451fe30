#include "log/LogContentQueue.h"

#include <time.h>

#include <qel/base/log/LogAssertions.h>
#include "log/ClassContext.h"
#include "log/LogStream.h"

namespace qel::base::log {

namespace {

// How long a replacement sleeps between looks at the threads still inside the previous stream.
constexpr long kWriterPollNs = 100000;

// Calls into a stream that this thread makes while holding a queue's mutex, counted so that a
// stream does not log from inside them (the record path may need "LogMutex", which is taken
// before a queue's mutex).
thread_local unsigned int t_CallsUnderMutex = 0;

// Counts rather than flags, because such calls can nest: leaving an inner one must not hide the
// outer one.
class UnderMutex {
public:
    UnderMutex() { ++t_CallsUnderMutex; }
    ~UnderMutex() { --t_CallsUnderMutex; }
    UnderMutex(const UnderMutex&) = delete;
    UnderMutex& operator=(const UnderMutex&) = delete;
};

// The queue whose stream this thread is writing into without the queue's mutex.
thread_local const LogContentQueue* t_WritingInto = nullptr;

bool isConcurrent(ILogStream* stream) {
    // A stream not derived from LogStream makes no promise about concurrent writes and stays under
    // the mutex.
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
    : m_LogStream(nullptr),
      m_Concurrent(false),
      m_Phase(0),
      m_Capacity(capacity),
      m_Lost(0),
      m_Mutex("LogContentQueue") {
    classContext<LogContentQueue>();
}

LogContentQueue::~LogContentQueue() = default;

void LogContentQueue::write(const char* data, size_t length) {
    m_Mutex.lock();
    ILogStream* stream = m_LogStream;
    if (stream == nullptr || !stream->isConnected()) {
        keep(data, length);
        m_Mutex.unlock();
        return;
    }
    if (!m_Concurrent) {
        {
            UnderMutex under;
            stream->write(data, length);
        }
        m_Mutex.unlock();
        return;
    }
    // Registered under the mutex, so a replacement either sees this writer or has already
    // taken the stream away.
    std::atomic<unsigned int>& writers = m_Writers[m_Phase];
    writers.fetch_add(1, std::memory_order_relaxed);
    m_Mutex.unlock();
    const LogContentQueue* outer = t_WritingInto;
    t_WritingInto = this;
    stream->write(data, length);
    t_WritingInto = outer;
    writers.fetch_sub(1, std::memory_order_release);
}

void LogContentQueue::keep(const char* data, size_t length) {
    if (m_Capacity == 0) {
        ++m_Lost;
        ++m_LostTotal;
        return;
    }
    // The oldest piece makes room: with capacity 3, a fourth piece pushes out the first and counts
    // one lost. m_Lost restarts at each drain, m_LostTotal does not.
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
    // Logged before the mutex is taken, because the record may need "LogMutex", which comes first
    // in the lock order.
    classContext<LogContentQueue>().debug("Queue saved:%u lost:%u", queueSize(), lost());
    os::ScopedLock lock(m_Mutex);
    drain();
}

void LogContentQueue::send(const char* data, size_t length) {
    os::ScopedLock lock(m_Mutex);
    // Unlike write, this does not ask isConnected, so a drain can run while the stream still
    // reports itself down.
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
        // Removed only after sending, since piece refers to the stored string.
        m_Pieces.pop_front();
    }
    m_Lost = 0;
}

void LogContentQueue::handOverKept() {
    // Needs the mutex held and a stream attached. m_Lost is left alone, so a later onConnected can
    // still report the losses.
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
    unsigned int previousPhase;
    {
        os::ScopedLock lock(m_Mutex);
        if (onlyIfAttached && m_LogStream != expected)
            return;
        m_LogStream = stream;
        m_Concurrent = isConcurrent(stream);
        previousPhase = m_Phase;
        m_Phase ^= 1;
        if (stream != nullptr && stream->isConnected())
            handOverKept();
    }
    // A thread replacing the stream it is writing into cannot wait for itself.
    if (t_WritingInto == this)
        return;
    const struct timespec pause = {0, kWriterPollNs};
    while (m_Writers[previousPhase].load(std::memory_order_acquire) != 0)
        nanosleep(&pause, nullptr);
}

}  // namespace qel::base::log
