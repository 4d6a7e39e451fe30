#include "log/LogFileStream.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include "log/ClassContext.h"
#include "os/Clock.h"
#include "os/SigPipeGuard.h"

namespace qel::base::log {

namespace {

// A FIFO without reader is looked at again at most this often.
constexpr uint64_t kReopenIntervalMs = 100;
// How long a message waits for room in a full FIFO.
constexpr int kFifoWaitMs = 100;

}  // namespace

LogFileStream::LogFileStream(boost::shared_ptr<LogContentQueue> queue, const std::string& path,
                             bool withStorageHeader)
    : m_Queue(std::move(queue)),
      m_Path(path),
      m_Fd(-1),
      m_Kind(Kind::Unopenable),
      m_WithStorageHeader(withStorageHeader),
      m_NextOpenAttempt(0),
      m_Stalled(false),
      m_Mutex("LogFileStream") {
    classContext<LogFileStream>();
    // The stream this one replaces may still be writing into the same file: it is detached
    // (and the pieces of the moment kept by the queue) before the file is truncated.
    if (m_Queue)
        m_Queue->setLogStream(nullptr);
    open(true);
    if (m_Queue)
        m_Queue->setLogStream(this);
}

LogFileStream::~LogFileStream() {
    if (m_Queue)
        m_Queue->detachLogStream(this);
    closeOutput();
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
        // Only the open had to be non-blocking; a terminal or device is written as before.
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        if (m_Kind == Kind::Regular)
            ::ftruncate(fd, 0);
    }
    m_Fd = fd;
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
    os::ScopedLock lock(m_Mutex);
    return m_Fd >= 0;
}

void LogFileStream::write(const char* data, size_t length) {
    bool delivered = false;
    {
        os::ScopedLock lock(m_Mutex);
        if (m_Fd >= 0 || reopenFifo()) {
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
    const off_t end = ::lseek(m_Fd, 0, SEEK_CUR);
    if (end < static_cast<off_t>(written))
        return;
    const off_t start = end - static_cast<off_t>(written);
    // Cutting the file back frees the blocks the part took; the offset follows.
    if (::ftruncate(m_Fd, start) == 0)
        ::lseek(m_Fd, start, SEEK_SET);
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

unsigned int LogFileStream::queueSize() {
    return m_Queue ? m_Queue->queueSize() : 0;
}

void LogFileStream::onConnected() {
    if (m_Queue)
        m_Queue->onConnected();
}

}  // namespace qel::base::log
