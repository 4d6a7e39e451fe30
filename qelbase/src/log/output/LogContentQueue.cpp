#include "log/output/LogContentQueue.h"

#include <pthread.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include <boost/make_shared.hpp>

#include <qel/base/log/LogAssertions.h>
#include "log/ClassContext.h"
#include "log/output/LogStream.h"
#include "os/ForkedChild.h"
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

// The queues of the process, for fork(): the child looks at each queue's mutex while it is
// still the only thread. Never destroyed: queues may go while the process exits.
struct QueueRegistry {
    std::mutex mutex;
    std::vector<LogContentQueue*> queues;

    static QueueRegistry& instance() {
        static QueueRegistry* const registry = [] {
            pthread_atfork(&QueueRegistry::beforeFork, &QueueRegistry::inParent,
                           &QueueRegistry::inChild);
            return new QueueRegistry;
        }();
        return *registry;
    }
    // The registry's own mutex is only ever held for a moment: taking it here cannot wait on a
    // thread that waits for the forking one.
    static void beforeFork() { instance().mutex.lock(); }
    static void inParent() { instance().mutex.unlock(); }
    static void inChild() {
        QueueRegistry& registry = instance();
        for (LogContentQueue* queue : registry.queues) {
            if (queue->m_Mutex.timedLock(0)) {
                // Nobody was inside: the queue is whole. A report under way belonged to a
                // worker the child does not have.
                queue->m_Reported = 0;
                queue->m_Mutex.unlock();
            } else {
                queue->m_Orphaned.store(true);
            }
        }
        registry.mutex.unlock();
    }
};

bool LogContentQueue::callingUnderMutex() {
    return t_CallsUnderMutex != 0;
}

boost::shared_ptr<LogContentQueue> LogContentQueue::create(unsigned int capacity) {
    return boost::shared_ptr<LogContentQueue>(new LogContentQueue(capacity));
}

LogContentQueue::LogContentQueue(unsigned int capacity)
    : m_LogStream(nullptr), m_Capacity(capacity), m_Lost(0), m_Mutex("LogContentQueue") {
    classContext<LogContentQueue>();
    QueueRegistry& registry = QueueRegistry::instance();
    std::lock_guard<std::mutex> lock(registry.mutex);
    registry.queues.push_back(this);
}

LogContentQueue::~LogContentQueue() {
    {
        QueueRegistry& registry = QueueRegistry::instance();
        std::lock_guard<std::mutex> lock(registry.mutex);
        registry.queues.erase(std::remove(registry.queues.begin(), registry.queues.end(), this),
                              registry.queues.end());
    }
    if (m_Orphaned.load()) {
        // A thread of the parent was changing the pieces: they are not destroyed here.
        auto abandoned = boost::make_shared<std::deque<std::string>>();
        abandoned->swap(m_Pieces);
        os::keepForever(abandoned);
    }
}

void LogContentQueue::write(const char* data, size_t length) {
    if (m_Orphaned.load(std::memory_order_relaxed)) {
        m_LostOrphaned.fetch_add(1, std::memory_order_relaxed);
        return;
    }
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

void LogContentQueue::countDropped() {
    ++m_Lost;
    ++m_LostTotal;
}

void LogContentQueue::keep(const char* data, size_t length) {
    if (m_Capacity == 0) {
        countDropped();
        return;
    }
    if (m_Reported == 0 && m_Pieces.size() >= m_Capacity) {
        m_Pieces.pop_front();
        countDropped();
    } else if (m_Reported != 0 && m_Pieces.size() >= m_Reported + m_Capacity) {
        // A report that takes as long as filling the queue again: the newest piece goes, so that
        // the report's pieces and those before this one stay as they are.
        countDropped();
        return;
    }
    m_Pieces.emplace_back(data, length);
}

unsigned int LogContentQueue::queueSize() {
    if (m_Orphaned.load())
        return 0;
    os::ScopedLock lock(m_Mutex);
    return static_cast<unsigned int>(m_Pieces.size());
}

unsigned int LogContentQueue::lostTotal() {
    if (m_Orphaned.load())
        return m_LostTotal + m_LostOrphaned.load();
    os::ScopedLock lock(m_Mutex);
    return m_LostTotal;
}

unsigned int LogContentQueue::lost() {
    if (m_Orphaned.load())
        return m_Lost + m_LostOrphaned.load();
    os::ScopedLock lock(m_Mutex);
    return m_Lost;
}

void LogContentQueue::countLost(unsigned int count) {
    if (m_Orphaned.load()) {
        m_LostOrphaned.fetch_add(count);
        return;
    }
    os::ScopedLock lock(m_Mutex);
    m_LostTotal += count;
}

void LogContentQueue::onConnected() {
    ILogStream* stream = nullptr;
    if (!m_Orphaned.load()) {
        os::ScopedLock lock(m_Mutex);
        stream = m_LogStream;
    }
    if (stream == nullptr) {
        // Only an attached stream reports a connection.
        drain();
        return;
    }
    connected(stream);
}

void LogContentQueue::connected(ILogStream* stream) {
    if (stream == nullptr || m_Orphaned.load())
        return;
    unsigned int saved = 0;
    unsigned int lost = 0;
    {
        os::ScopedLock lock(m_Mutex);
        if (m_LogStream != stream)
            return;
        saved = static_cast<unsigned int>(m_Pieces.size());
        lost = m_Lost;
        // Until they are sent, the pieces the report counts stay; what is lost from now on goes
        // into the next report.
        m_Reported = m_Pieces.size();
        m_Lost = 0;
    }
    // Logged without the mutex (the record path may take "LogMutex"); the record reaches the
    // stream at once when the stream counts as connected for this thread, and otherwise joins
    // the kept pieces behind the ones it counts.
    classContext<LogContentQueue>().debug("Queue saved:%u lost:%u", saved, lost);
    os::ScopedLock lock(m_Mutex);
    if (m_LogStream != stream)
        return;
    endReport();
    sendKept();
}

bool LogContentQueue::drainInto(ILogStream* stream) {
    if (stream == nullptr || m_Orphaned.load())
        return false;
    os::ScopedLock lock(m_Mutex);
    if (m_LogStream != stream)
        return false;
    sendKept();
    return true;
}

void LogContentQueue::send(const char* data, size_t length) {
    if (m_Orphaned.load())
        return;
    os::ScopedLock lock(m_Mutex);
    if (m_LogStream != nullptr) {
        UnderMutex under;
        m_LogStream->send(data, length);
    }
}

void LogContentQueue::drain() {
    if (m_Orphaned.load())
        return;
    os::ScopedLock lock(m_Mutex);
    QEL_ASSERT(m_LogStream != 0);
    endReport();
    sendKept();
    m_Lost = 0;
}

void LogContentQueue::endReport() {
    m_Reported = 0;
}

void LogContentQueue::sendKept() {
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
    if (m_Orphaned.load())
        return;
    {
        os::ScopedLock lock(m_Mutex);
        if (onlyIfAttached && m_LogStream != expected)
            return;
        m_LogStream = nullptr;
        m_Direct.store(nullptr, std::memory_order_seq_cst);
        // A report of the previous stream no longer holds pieces back.
        endReport();
    }
    // Pieces arriving meanwhile are kept. Writers that took the previous stream are all inside
    // read sections begun before this point.
    os::waitForReaders();
    if (stream == nullptr)
        return;
    os::ScopedLock lock(m_Mutex);
    m_LogStream = stream;
    if (stream->isConnected())
        sendKept();
    if (isConcurrent(stream))
        m_Direct.store(stream, std::memory_order_seq_cst);
}

}  // namespace qel::base::log
