#include <qel/base/log/DltDaemonLogger.h>

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <qel/base/log/ProcessState.h>
#include "log/ClassContext.h"
#include "log/dlt/ProtobufConversion.h"
#include "log/dlt/Record.h"
#include "os/SigPipeGuard.h"

namespace qel::base::log {

namespace {

constexpr const char* kDefaultPipeDir = "/var/tmp";
constexpr unsigned int MASK_REGISTER = 0x400;
constexpr size_t kUserHeaderSize = 8;
// Every process of the unit writes into the FIFO and only writes of at most PIPE_BUF bytes are
// atomic: a longer write into a nearly full FIFO is cut short and corrupts the daemon's stream for
// every writer. So one write, user header included, never exceeds PIPE_BUF.
constexpr size_t kMaxMessageSize = PIPE_BUF - kUserHeaderSize;

std::string trimmed(const std::string& text) {
    const char* blanks = " \t\r\n";
    size_t first = text.find_first_not_of(blanks);
    if (first == std::string::npos)
        return std::string();
    size_t last = text.find_last_not_of(blanks);
    return text.substr(first, last - first + 1);
}

// The FIFO path to use (trimmed, DLT_PIPE_DIR wins, /var/tmp/dlt by default).
std::string resolvePipePath(const std::string& configured) {
    const char* dir = ::getenv("DLT_PIPE_DIR");
    if (dir && *dir) {
        const std::string path = std::string(dir) + "/dlt";
        classContext<DltDaemonLogger>().debug("use pipe %s set by DLT_PIPE_DIR", path.c_str());
        return path;
    }
    std::string path = trimmed(configured);
    if (path.empty()) {
        path = std::string(kDefaultPipeDir) + "/dlt";
        classContext<DltDaemonLogger>().debug("use default pipe %s", path.c_str());
    }
    return path;
}

// The write end of the FIFO at `path`, or -1.
int openFifo(const std::string& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    // The default directory is writable by everybody: a file or link planted under the FIFO's
    // name must not receive the process's logs.
    struct stat st;
    if (fd != -1 && (::fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode))) {
        ::close(fd);
        fd = -1;
    }
    if (fd == -1) {
        classContext<DltDaemonLogger>().error(
            "Logging disabled, FIFO %s cannot be opened with open()!", path.c_str());
    }
    return fd;
}

// What the record helpers below need of the logger; every use holds the logger's mutex.
struct Fifo {
    int fd;
    uint32_t& counter;
    const unsigned char* userHeader;
    std::vector<unsigned char>& buffer;
    std::atomic<unsigned int>& lost;
    std::atomic<int>& lastError;
};

// A record that is not written: counted, and its message counter skipped so that readers see
// the gap.
void lose(Fifo& fifo, int error) {
    ++fifo.counter;
    fifo.lost.fetch_add(1, std::memory_order_relaxed);
    fifo.lastError.store(error, std::memory_order_relaxed);
}

// Composes the record (at most kMaxMessageSize bytes) behind the next message counter and writes
// it with the user header in one writev; false when the FIFO did not take it.
bool emit(Fifo& fifo, dlt::Record& record) {
    const uint8_t counter = static_cast<uint8_t>(fifo.counter++);
    // A tender that cannot be serialized after all leaves out its pair and nothing else.
    if (!record.writeMessage(fifo.buffer.data(), counter))
        record.writeMessage(fifo.buffer.data(), counter);
    struct iovec pieces[2] = {{const_cast<unsigned char*>(fifo.userHeader), kUserHeaderSize},
                              {fifo.buffer.data(), record.messageSize()}};
    // A full FIFO or a vanished reader loses the message; nothing is retried. A vanished reader
    // (daemon stopped) must not kill the application with SIGPIPE.
    os::SigPipeGuard guard;
    // Writes of at most PIPE_BUF bytes into a FIFO are all or nothing.
    if (::writev(fifo.fd, pieces, 2) < 0) {
        guard.failed(errno);
        fifo.lost.fetch_add(1, std::memory_order_relaxed);
        fifo.lastError.store(errno, std::memory_order_relaxed);
        return false;
    }
    fifo.lastError.store(0, std::memory_order_relaxed);
    return true;
}

}  // namespace

DltDaemonLogger::DltDaemonLogger(const std::string& pipePath, const std::string& /*application*/,
                                 const std::string& /*description*/)
    : m_Mutex("DltDaemonLogger"),
      m_Fd(-1),
      m_Counter(0),
      m_UserHeader{'D', 'U', 'H', 0x01, 0x01, 0x00, 0x00, 0x00},
      m_Buffer(kMaxMessageSize),
      m_Lost(0),
      m_LastError(EBADF) {
    if (state::outputMask() & MASK_REGISTER) {
        m_PipePath = resolvePipePath(pipePath);
        m_Fd = openFifo(m_PipePath);
    }
}

DltDaemonLogger::~DltDaemonLogger() {
    if (m_Fd != -1)
        ::close(m_Fd);
}

size_t DltDaemonLogger::maxMessageSize() {
    return kMaxMessageSize;
}

void DltDaemonLogger::RegisterContext(boost::shared_ptr<Anchor>, int, int) {}

bool DltDaemonLogger::LogContext(boost::shared_ptr<Anchor> anchor, unsigned short mask,
                                 const std::string& definition, unsigned int timestamp,
                                 const DltTender& tender) {
    os::ScopedLock lock(m_Mutex);
    Fifo fifo{m_Fd, m_Counter, m_UserHeader, m_Buffer, m_Lost, m_LastError};
    if (m_Fd == -1) {
        lose(fifo, EBADF);
        return false;
    }
    dlt::Record record = dlt::Record::announcement(*anchor, mask, definition, timestamp, tender);
    // An announcement that is not written returns false, so that the context tries again.
    if (record.messageSize() > kMaxMessageSize) {
        lose(fifo, EMSGSIZE);
        return false;
    }
    return emit(fifo, record);
}

void DltDaemonLogger::LogMessage(boost::shared_ptr<Anchor> anchor, const std::string& text,
                                 const std::string& note, EMessageLogInfo level,
                                 unsigned int timestamp, const DltTender& tender) {
    os::ScopedLock lock(m_Mutex);
    Fifo fifo{m_Fd, m_Counter, m_UserHeader, m_Buffer, m_Lost, m_LastError};
    if (m_Fd == -1) {
        lose(fifo, EBADF);
        return;
    }
    dlt::Record record = dlt::Record::text(anchor->m_Id, level, timestamp, text, note, tender);
    if (record.messageSize() > kMaxMessageSize &&
        !record.cutText(kMaxMessageSize - dlt::kFramePrefixSize)) {
        lose(fifo, EMSGSIZE);
        return;
    }
    emit(fifo, record);
}

void DltDaemonLogger::LogMessage(boost::shared_ptr<Anchor> anchor, unsigned int messageId,
                                 const std::string& data, EMessageLogInfo level,
                                 unsigned int timestamp, const DltTender& tender) {
    os::ScopedLock lock(m_Mutex);
    Fifo fifo{m_Fd, m_Counter, m_UserHeader, m_Buffer, m_Lost, m_LastError};
    if (m_Fd == -1) {
        lose(fifo, EBADF);
        return;
    }
    dlt::composeBinaryWithin(
        kMaxMessageSize, anchor->m_Id, level, timestamp, messageId, data, tender,
        [&](dlt::Record& record) { emit(fifo, record); }, [&] { lose(fifo, EMSGSIZE); });
}

void DltDaemonLogger::LogMessage(boost::shared_ptr<Anchor> anchor, EMessageLogInfo level,
                                 const google::protobuf::MessageLite& message,
                                 const DltTender& tender) {
    os::ScopedLock lock(m_Mutex);
    if (m_Fd == -1) {
        Fifo fifo{m_Fd, m_Counter, m_UserHeader, m_Buffer, m_Lost, m_LastError};
        lose(fifo, EBADF);
        return;
    }
    // Fragments sized by the container size in force, but never beyond what fits in one write.
    dlt::logProtobufAsBinary(
        *this, anchor, level, message, tender,
        static_cast<unsigned int>(dlt::fragmentPayloadWithin(kMaxMessageSize)));
}

}  // namespace qel::base::log
