#include "log/output/LogFileStream.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include "log/ClassContext.h"
#include "log/dlt/Encoding.h"
#include "os/AppendMapping.h"
#include "os/Clock.h"
#include "os/ForkSafety.h"
#include "os/SigPipeGuard.h"

namespace qel::base::log {

// The streams of regular files in the process, for the hand-over of a file between streams and
// for fork(). Never destroyed: streams may end while the process exits.
struct FileStreamRegistry {
    std::mutex mutex;
    std::vector<LogFileStream*> streams;

    static FileStreamRegistry& instance() {
        static FileStreamRegistry* const registry = new FileStreamRegistry;
        return *registry;
    }
    // The mutexes are held across fork(), so that the child does not inherit one that a thread
    // of the parent held: the child writes into the file with them.
    static void beforeFork() {
        FileStreamRegistry& registry = instance();
        registry.mutex.lock();
        for (LogFileStream* stream : registry.streams)
            stream->appendFromNowOn();
        for (LogFileStream* stream : registry.streams)
            stream->m_Mutex.lock();
    }
    static void afterFork() {
        FileStreamRegistry& registry = instance();
        for (LogFileStream* stream : registry.streams)
            stream->m_Mutex.unlock();
        registry.mutex.unlock();
    }
};

namespace {

std::atomic<bool> s_MappingAllowed{true};

// A FIFO without reader is looked at again at most this often.
constexpr uint64_t kReopenIntervalMs = 100;
// How long a message waits for room in a full FIFO.
constexpr int kFifoWaitMs = 100;

}  // namespace

LogFileStream::LogFileStream(boost::shared_ptr<LogContentQueue> queue, const std::string& path,
                             bool withStorageHeader)
    : LogStream(std::move(queue)),
      m_Path(path),
      m_Fd(-1),
      m_Kind(Kind::Unopenable),
      m_WithStorageHeader(withStorageHeader),
      m_Device(0),
      m_Inode(0),
      m_Appending(false),
      m_NextOpenAttempt(0),
      m_Stalled(false) {
    classContext<LogFileStream>();
    open(true);
    if (m_Kind == Kind::Regular)
        takeOverFile();
    attachToQueue();
}

LogFileStream::~LogFileStream() {
    detachFromQueue();
    if (m_Kind == Kind::Regular) {
        FileStreamRegistry& registry = FileStreamRegistry::instance();
        std::lock_guard<std::mutex> lock(registry.mutex);
        registry.streams.erase(std::remove(registry.streams.begin(), registry.streams.end(), this),
                               registry.streams.end());
    }
    if (m_Mapping && !m_Appending && !m_Abandoned.load()) {
        uint64_t next = 0;
        const uint64_t end = m_Mapping->close(next);
        ::ftruncate64(m_Fd, static_cast<off64_t>(end));
    }
    m_Mapping.reset();
    closeOutput();
}

void LogFileStream::setMappingForTesting(bool allowed) {
    s_MappingAllowed.store(allowed);
}

void LogFileStream::open(bool first) {
    // O_NONBLOCK: opening a FIFO without reader fails at once instead of waiting for one.
    const int flags = O_WRONLY | O_NONBLOCK | O_CLOEXEC;
    int fd = first ? ::open(m_Path.c_str(), flags | O_CREAT, 0644) : ::open(m_Path.c_str(), flags);
    if (fd < 0) {
        struct stat st;
        if (first && errno == ENXIO && ::stat(m_Path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode))
            m_Kind = Kind::Fifo;
        return;
    }
    struct stat st;
    if (::fstat(fd, &st) != 0 || (!first && !S_ISFIFO(st.st_mode))) {
        ::close(fd);
        return;
    }
    if (S_ISFIFO(st.st_mode)) {
        m_Kind = Kind::Fifo;
    } else {
        m_Kind = S_ISREG(st.st_mode) ? Kind::Regular : Kind::Other;
        m_Device = st.st_dev;
        m_Inode = st.st_ino;
        // A shared writable mapping needs the file open for reading too. Opened only now:
        // read-write on a FIFO would make the stream its own reader.
        struct stat again;
        const int both = m_Kind == Kind::Regular ? ::open(m_Path.c_str(), O_RDWR | O_CLOEXEC) : -1;
        if (both >= 0 && ::fstat(both, &again) == 0 && again.st_dev == st.st_dev &&
            again.st_ino == st.st_ino) {
            ::close(fd);
            fd = both;
        } else if (both >= 0) {
            ::close(both);
        }
        // Only the open had to be non-blocking; a terminal or device is written as before.
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    }
    m_Fd = fd;
}

void LogFileStream::takeOverFile() {
    // Among the library's other fork handlers, in the order the library nests its locks.
    static const bool forkHandler = [] {
        os::onFork(os::ForkRank::Stream, &FileStreamRegistry::beforeFork,
                   &FileStreamRegistry::afterFork, &FileStreamRegistry::afterFork);
        return true;
    }();
    (void)forkHandler;
    FileStreamRegistry& registry = FileStreamRegistry::instance();
    auto sameFile = [this](const LogFileStream* other) {
        return other->m_Device == m_Device && other->m_Inode == m_Inode;
    };
    bool shared;
    {
        std::lock_guard<std::mutex> lock(registry.mutex);
        shared = std::any_of(registry.streams.begin(), registry.streams.end(), sameFile);
    }
    // The stream this one replaces may be writing into this very file: it is detached first,
    // and the pieces of the moment wait in the queue.
    if (shared && m_Queue)
        m_Queue->setLogStream(nullptr);
    {
        std::lock_guard<std::mutex> lock(registry.mutex);
        for (LogFileStream* other : registry.streams) {
            if (sameFile(other))
                other->abandonFile();
        }
        registry.streams.push_back(this);
    }
    ::ftruncate(m_Fd, 0);
    if (s_MappingAllowed.load())
        m_Mapping = os::AppendMapping::create(m_Fd);
}

void LogFileStream::abandonFile() {
    if (m_Abandoned.exchange(true))
        return;
    if (m_Mapping && !m_Appending) {
        uint64_t next = 0;
        m_Mapping->close(next);
    }
    // A write(2) in progress ends before the new stream truncates; later ones see the flag.
    std::lock_guard<std::mutex> lock(m_Mutex);
    (void)lock;
}

void LogFileStream::appendFromNowOn() {
    if (!m_Mapping || m_Appending || m_Abandoned.load())
        return;
    uint64_t end = 0, next = 0;
    {
        // Writers that find the mapping closed wait here until the file is ready for them.
        std::lock_guard<std::mutex> lock(m_Mutex);
        if (m_Mapping->closeForAppending(end, next)) {
            appendFrom(end, next);
            return;
        }
    }
    // Rare: a record that got its place before has not come back yet; its end must be known.
    end = m_Mapping->close(next);
    std::lock_guard<std::mutex> lock(m_Mutex);
    appendFrom(end, next);
}

void LogFileStream::appendFrom(uint64_t end, uint64_t nextCounter) {
    ::ftruncate64(m_Fd, static_cast<off64_t>(end));
    ::lseek64(m_Fd, static_cast<off64_t>(end), SEEK_SET);
    // Appends of several processes never overwrite each other.
    ::fcntl(m_Fd, F_SETFL, ::fcntl(m_Fd, F_GETFL) | O_APPEND);
    m_Counter = static_cast<uint8_t>(nextCounter);
    m_Appending = true;
}

bool LogFileStream::reopenFifo() {
    if (m_Kind != Kind::Fifo)
        return false;
    const uint64_t now = os::clock::monotonicMilliseconds();
    if (now < m_NextOpenAttempt)
        return false;
    m_NextOpenAttempt = now + kReopenIntervalMs;
    open(false);
    m_Stalled = false;
    return m_Fd >= 0;
}

void LogFileStream::closeOutput() {
    if (m_Fd >= 0)
        ::close(m_Fd);
    m_Fd = -1;
}

bool LogFileStream::isOpen() const {
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Fd >= 0;
}

bool LogFileStream::isMapped() const {
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Mapping && !m_Appending && !m_Abandoned.load();
}

void LogFileStream::write(const char* data, size_t length) {
    if (length + dlt::kFramePrefixSize > dlt::kMaxMessageLength) {
        countLost();
        return;
    }
    if (m_Mapping) {
        const os::AppendMapping::Reservation place =
            m_Mapping->reserve(framedSize(length, m_WithStorageHeader));
        if (place.status == os::AppendMapping::Status::Ready) {
            frameAt(place.at, data, length, m_WithStorageHeader,
                    static_cast<uint8_t>(place.sequence));
            m_Mapping->stored(place);
            reportLosses(classContext<LogFileStream>(), m_Path.c_str());
            return;
        }
        if (place.status == os::AppendMapping::Status::Lost) {
            countLost();
            return;
        }
    }
    writeUnmapped(data, length);
}

void LogFileStream::writeUnmapped(const char* data, size_t length) {
    bool delivered = false;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        // A closed mapping whose file is not appended to yet (fork, hand-over) takes nothing.
        const bool between = m_Mapping && !m_Appending;
        if (!between && !m_Abandoned.load() && (m_Fd >= 0 || reopenFifo())) {
            size_t size = 0;
            const unsigned char* bytes = frame(data, length, m_WithStorageHeader, size);
            delivered = deliver(bytes, size);
        }
    }
    if (!delivered) {
        countLost();
        return;
    }
    reportLosses(classContext<LogFileStream>(), m_Path.c_str());
}

bool LogFileStream::deliver(const unsigned char* bytes, size_t size) {
    if (m_Kind == Kind::Fifo)
        return deliverToFifo(bytes, size);
    size_t written = 0;
    while (written < size) {
        const ssize_t n = ::write(m_Fd, bytes + written, size - written);
        if (n > 0) {
            written += static_cast<size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            break;
        }
    }
    if (written == size)
        return true;
    if (written > 0 && m_Kind == Kind::Regular)
        rollBack(written);
    return false;
}

void LogFileStream::rollBack(size_t written) {
    const off64_t end = ::lseek64(m_Fd, 0, SEEK_CUR);
    if (end < static_cast<off64_t>(written))
        return;
    const off64_t start = end - static_cast<off64_t>(written);
    // Cutting the file back frees the blocks the part took; the offset follows.
    if (::ftruncate64(m_Fd, start) == 0)
        ::lseek64(m_Fd, start, SEEK_SET);
}

bool LogFileStream::deliverToFifo(const unsigned char* bytes, size_t size) {
    // A reader that left raises SIGPIPE on the write; the guard takes it back.
    os::SigPipeGuard guard;
    size_t written = 0;
    bool full = false;
    while (written < size) {
        const ssize_t n = ::write(m_Fd, bytes + written, size - written);
        if (n > 0) {
            written += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            guard.failed(errno);
        if (n < 0 && errno == EAGAIN) {
            // A part already written must be completed if at all possible.
            if (m_Stalled && written == 0) {
                full = true;
                break;
            }
            struct pollfd p = {m_Fd, POLLOUT, 0};
            if (::poll(&p, 1, kFifoWaitMs) > 0 && (p.revents & POLLOUT) != 0)
                continue;
            full = (p.revents & (POLLERR | POLLHUP)) == 0;
        }
        break;
    }
    if (written == size) {
        m_Stalled = false;
        return true;
    }
    if (full && written == 0) {
        m_Stalled = true;
        return false;
    }
    // The reader left, or a message stands in the FIFO in part: this reader's stream ends here.
    closeOutput();
    m_NextOpenAttempt = 0;
    return false;
}

}  // namespace qel::base::log
