#include <qel/base/log/DltDaemonLogger.h>

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <qel/base/log/ProcessState.h>
#include "log/ClassContext.h"
#include "log/dlt/ProtobufConversion.h"
#include "log/dlt/Record.h"
#include "os/Clock.h"
#include "os/ForkSafety.h"
#include "os/SigPipeGuard.h"

namespace qel::base::log {

namespace {

// Where dlt-daemon makes its FIFO by default, and where Debian's dlt-daemon and libdlt do.
constexpr const char* kDefaultPipe = "/var/tmp/dlt";
constexpr const char* kFallbackPipe = "/tmp/dlt";
constexpr unsigned int MASK_REGISTER = 0x400;
constexpr size_t kUserHeaderSize = 8;
// Every process of the unit writes into the FIFO and only writes of at most PIPE_BUF bytes are
// atomic: a longer write into a nearly full FIFO is cut short and corrupts the daemon's stream for
// every writer. So one write, user header included, never exceeds PIPE_BUF.
constexpr size_t kMaxMessageSize = PIPE_BUF - kUserHeaderSize;
// While no FIFO is open, records look for it again at most this often.
constexpr uint64_t kReopenIntervalMs = 1000;
// The reason given for a path that opened as something else than a FIFO.
constexpr int kNotAFifo = -1;

std::string trimmed(const std::string& text) {
    const char* blanks = " \t\r\n";
    size_t first = text.find_first_not_of(blanks);
    if (first == std::string::npos)
        return std::string();
    size_t last = text.find_last_not_of(blanks);
    return text.substr(first, last - first + 1);
}

// The FIFO path to use (DLT_PIPE_DIR wins, then the trimmed path); empty for the defaults.
std::string configuredPipePath(const std::string& configured) {
    const char* dir = ::getenv("DLT_PIPE_DIR");
    if (dir && *dir) {
        const std::string path = std::string(dir) + "/dlt";
        classContext<DltDaemonLogger>().debug("use pipe %s set by DLT_PIPE_DIR", path.c_str());
        return path;
    }
    return trimmed(configured);
}

// Why a path did not give a FIFO, in words.
std::string reasonOf(int error) {
    switch (error) {
        case ENOENT:
            return "does not exist";
        case ENXIO:
            return "has no reader";
        case ELOOP:
            return "is a symbolic link";
        case kNotAFifo:
            return "is not a FIFO";
        default:
            return strerror(error);
    }
}

}  // namespace

// The logger's FIFO handling; every use but the constructor's holds the logger's mutex.
struct DaemonFifo {
    // The write end of the FIFO at `path`, or -1 with the reason in `error`. The last component
    // is not followed: a link planted under the FIFO's name (the default directory is writable
    // by everybody) is refused, and so is anything that is not a FIFO, before a byte is written.
    static int openAt(const std::string& path, int& error) {
        int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOFOLLOW);
        if (fd == -1) {
            error = errno;
            return -1;
        }
        struct stat st;
        if (::fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode)) {
            ::close(fd);
            error = kNotAFifo;
            return -1;
        }
        return fd;
    }

    // Opens the FIFO, or the first of the defaults that opens; `tried` gets every path with the
    // reason it did not open.
    static bool open(DltDaemonLogger& logger, std::string* tried) {
        for (const std::string* path : {&logger.m_PipePath, &logger.m_FallbackPath}) {
            if (path->empty())
                continue;
            int error = 0;
            const int fd = openAt(*path, error);
            if (fd != -1) {
                logger.m_OnFallback.store(path == &logger.m_FallbackPath,
                                          std::memory_order_release);
                logger.m_ClosedError = EBADF;
                logger.m_Fd.store(fd, std::memory_order_relaxed);
                return true;
            }
            if (tried != nullptr) {
                if (!tried->empty())
                    *tried += " or ";
                *tried += *path + " (" + reasonOf(error) + ")";
            }
        }
        logger.m_NextOpenAttempt = os::clock::monotonicMilliseconds() + kReopenIntervalMs;
        return false;
    }

    // True with a FIFO open: one that was, or one found again (at most once a second).
    static bool ready(DltDaemonLogger& logger) {
        if (logger.m_Fd.load(std::memory_order_relaxed) != -1)
            return true;
        if (!logger.m_Enabled || os::clock::monotonicMilliseconds() < logger.m_NextOpenAttempt)
            return false;
        return open(logger, nullptr);
    }

    // The reader went away (the daemon stopped): its FIFO is looked for again at once, and then
    // at most once a second, since a restarted daemon makes a new one.
    static void readerGone(DltDaemonLogger& logger) {
        ::close(logger.m_Fd.exchange(-1, std::memory_order_relaxed));
        logger.m_ClosedError = EPIPE;
        logger.m_NextOpenAttempt = 0;
    }

    // A record that is not written: counted, and its message counter skipped so that readers
    // see the gap.
    static void lose(DltDaemonLogger& logger, int error) {
        ++logger.m_Counter;
        countLost(logger, error);
    }
    static void lose(DltDaemonLogger& logger) { lose(logger, logger.m_ClosedError); }

    static void countLost(DltDaemonLogger& logger, int error) {
        logger.m_Lost.fetch_add(1, std::memory_order_relaxed);
        logger.m_LastError.store(error, std::memory_order_relaxed);
    }

    // Composes the record (at most kMaxMessageSize bytes) behind the next message counter and
    // writes it with the user header in one writev; false when the FIFO did not take it.
    static bool emit(DltDaemonLogger& logger, dlt::Record& record) {
        const uint8_t counter = static_cast<uint8_t>(logger.m_Counter++);
        // A tender that cannot be serialized after all leaves out its pair and nothing else.
        if (!record.writeMessage(logger.m_Buffer.data(), counter))
            record.writeMessage(logger.m_Buffer.data(), counter);
        struct iovec pieces[2] = {{logger.m_UserHeader, kUserHeaderSize},
                                  {logger.m_Buffer.data(), record.messageSize()}};
        // A write that found the reader gone is tried once more, into the FIFO found again.
        for (int attempt = 0;; ++attempt) {
            int error = 0;
            {
                // A vanished reader (daemon stopped) must not kill the application with SIGPIPE.
                os::SigPipeGuard guard;
                // Writes of at most PIPE_BUF bytes into a FIFO are all or nothing.
                if (::writev(logger.m_Fd.load(std::memory_order_relaxed), pieces, 2) >= 0) {
                    logger.m_LastError.store(0, std::memory_order_relaxed);
                    return true;
                }
                error = errno;
                guard.failed(error);
            }
            // A full FIFO loses the message; a restarted daemon's FIFO gets it once more.
            if (error != EPIPE) {
                countLost(logger, error);
                return false;
            }
            readerGone(logger);
            if (attempt == 1 || !open(logger, nullptr)) {
                countLost(logger, EPIPE);
                return false;
            }
        }
    }
};

namespace {

// The defaults: /var/tmp/dlt, and /tmp/dlt when that does not open.
void resolvePipePath(const std::string& configured, std::string& path, std::string& fallback) {
    path = configuredPipePath(configured);
    if (!path.empty())
        return;
    path = kDefaultPipe;
    fallback = kFallbackPipe;
    classContext<DltDaemonLogger>().debug("use default pipe %s (or %s)", path.c_str(),
                                          fallback.c_str());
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
      m_LastError(EBADF),
      m_Enabled((state::outputMask() & MASK_REGISTER) != 0),
      m_OnFallback(false),
      m_ClosedError(EBADF),
      m_NextOpenAttempt(0) {
    if (m_Enabled) {
        resolvePipePath(pipePath, m_PipePath, m_FallbackPath);
        std::string tried;
        if (!DaemonFifo::open(*this, &tried)) {
            m_OpenFailure = "FIFO " + tried + " cannot be opened";
            classContext<DltDaemonLogger>().error(
                "Logging disabled, FIFO %s cannot be opened with open()!", tried.c_str());
        }
    } else {
        m_OpenFailure = "the output mask lacks 0x400 (register with the DLT output)";
    }
    // A child of a process whose threads log here must not find the mutex held.
    os::guardAcrossFork(m_Mutex, os::ForkRank::Logger);
}

DltDaemonLogger::~DltDaemonLogger() {
    os::unguardAcrossFork(m_Mutex);
    const int fd = m_Fd.load(std::memory_order_relaxed);
    if (fd != -1)
        ::close(fd);
}

size_t DltDaemonLogger::maxMessageSize() {
    return kMaxMessageSize;
}

void DltDaemonLogger::RegisterContext(boost::shared_ptr<Anchor>, int, int) {}

bool DltDaemonLogger::LogContext(boost::shared_ptr<Anchor> anchor, unsigned short mask,
                                 const std::string& definition, unsigned int timestamp,
                                 const DltTender& tender) {
    os::ScopedLock lock(m_Mutex);
    if (!DaemonFifo::ready(*this)) {
        DaemonFifo::lose(*this);
        return false;
    }
    dlt::Record record = dlt::Record::announcement(*anchor, mask, definition, timestamp, tender);
    // An announcement that is not written returns false, so that the context tries again.
    if (record.messageSize() > kMaxMessageSize) {
        DaemonFifo::lose(*this, EMSGSIZE);
        return false;
    }
    return DaemonFifo::emit(*this, record);
}

void DltDaemonLogger::LogMessage(boost::shared_ptr<Anchor> anchor, const std::string& text,
                                 const std::string& note, EMessageLogInfo level,
                                 unsigned int timestamp, const DltTender& tender) {
    os::ScopedLock lock(m_Mutex);
    if (!DaemonFifo::ready(*this)) {
        DaemonFifo::lose(*this);
        return;
    }
    dlt::Record record = dlt::Record::text(anchor->m_Id, level, timestamp, text, note, tender);
    if (record.messageSize() > kMaxMessageSize &&
        !record.cutText(kMaxMessageSize - dlt::kFramePrefixSize)) {
        DaemonFifo::lose(*this, EMSGSIZE);
        return;
    }
    DaemonFifo::emit(*this, record);
}

void DltDaemonLogger::LogMessage(boost::shared_ptr<Anchor> anchor, unsigned int messageId,
                                 const std::string& data, EMessageLogInfo level,
                                 unsigned int timestamp, const DltTender& tender) {
    os::ScopedLock lock(m_Mutex);
    if (!DaemonFifo::ready(*this)) {
        DaemonFifo::lose(*this);
        return;
    }
    dlt::composeBinaryWithin(
        kMaxMessageSize, anchor->m_Id, level, timestamp, messageId, data, tender,
        [&](dlt::Record& record) {
            // A fragment after a daemon that went away finds no FIFO.
            if (DaemonFifo::ready(*this))
                DaemonFifo::emit(*this, record);
            else
                DaemonFifo::lose(*this);
        },
        [&] { DaemonFifo::lose(*this, EMSGSIZE); });
}

void DltDaemonLogger::LogMessage(boost::shared_ptr<Anchor> anchor, EMessageLogInfo level,
                                 const google::protobuf::MessageLite& message,
                                 const DltTender& tender) {
    os::ScopedLock lock(m_Mutex);
    if (!DaemonFifo::ready(*this)) {
        DaemonFifo::lose(*this);
        return;
    }
    // Fragments sized by the container size in force, but never beyond what fits in one write.
    dlt::logProtobufAsBinary(
        *this, anchor, level, message, tender,
        static_cast<unsigned int>(dlt::fragmentPayloadWithin(kMaxMessageSize)));
}

}  // namespace qel::base::log
