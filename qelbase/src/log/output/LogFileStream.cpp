#include "log/output/LogFileStream.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <mutex>
#include <vector>

#include <qel/base/config/Configuration.h>
#include <qel/base/os/ThreadName.pb.h>
#include "log/ClassContext.h"
#include "log/dlt/Encoding.h"
#include "os/AppendMapping.h"
#include "os/Clock.h"
#include "os/ForkSafety.h"
#include "os/ReadSection.h"
#include "os/SigPipeGuard.h"
#include "strings/Lookup2.h"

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

// A process that was just killed may hold its lock a little longer than its life: the kernel
// releases it with the last reference to the open file, which its mapping of the file keeps
// until the mapping is torn down. An application restarted at once by its supervisor would
// otherwise find its own predecessor's lock and write nothing for its whole run; a second
// instance that really runs is refused after this wait.
constexpr int kLockAttempts = 50;
constexpr long kLockRetryNs = 20 * 1000 * 1000;

bool lockAgainstOtherProcesses(int fd) {
    for (int attempt = 1;; ++attempt) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0)
            return true;
        if ((errno != EWOULDBLOCK && errno != EINTR) || attempt == kLockAttempts)
            return false;
        const struct timespec pause = {0, kLockRetryNs};
        ::nanosleep(&pause, nullptr);
    }
}

std::atomic<bool> s_MappingAllowed{true};

// A FIFO without reader is looked at again at most this often.
constexpr uint64_t kReopenIntervalMs = 100;
// How long a message waits for room in a full FIFO.
constexpr int kFifoWaitMs = 100;
// Announcements and thread names kept for the start of fresh files, each.
constexpr size_t kMostPreamblePieces = 4096;
// A file that could not be moved on from is tried again no sooner than this.
constexpr uint64_t kRotationRetryMs = 1000;
// Times a record tries the file of the moment (a full one is moved on from, a closed one was
// just replaced) before it is written with write(2).
constexpr unsigned int kMostAttempts = 10000;

}  // namespace

FileOptions FileOptions::fromConfiguration() {
    const config::Section main = config::Configuration::findSection("main");
    FileOptions options;
    options.keep = main.getUInt("file_keep", options.keep);
    const std::string maxSize = main.getString("file_max_size", "0");
    char* end = nullptr;
    const unsigned long long bytes = strtoull(maxSize.c_str(), &end, 10);
    if (!maxSize.empty() && maxSize[0] != '-' && end != nullptr && *end == '\0')
        options.maxSize = bytes;
    else
        classContext<LogFileStream>().warn(
            "file_max_size '%s' is not a number of bytes; files are not rotated", maxSize.c_str());
    const std::string clock = main.getString("storage_clock", "monotonic");
    if (clock == "realtime")
        options.realtimeClock = true;
    else if (clock != "monotonic")
        classContext<LogFileStream>().warn(
            "storage_clock '%s' is neither monotonic nor realtime; monotonic is used",
            clock.c_str());
    return options;
}

LogFileStream::LogFileStream(boost::shared_ptr<LogContentQueue> queue, const std::string& path,
                             bool withStorageHeader)
    : LogFileStream(std::move(queue), path, withStorageHeader, FileOptions::fromConfiguration()) {}

LogFileStream::LogFileStream(boost::shared_ptr<LogContentQueue> queue, const std::string& path,
                             bool withStorageHeader, const FileOptions& options)
    : LogStream(std::move(queue)),
      m_Options(options),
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
    if (m_Options.realtimeClock)
        useRealtimeStorageClock();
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
        // A file cut short from outside is left as it is: cutting it to the end would add zeros.
        if (!m_Mapping->cutShort())
            ::ftruncate64(m_Fd, static_cast<off64_t>(end));
    }
    m_Mapping.reset();
    for (Retired& retired : m_Retired) {
        retired.mapping.reset();
        ::close(retired.fd);
    }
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
    // Another process writing the file holds its lock: it is left alone (truncating it under
    // that process's mapping would cost both of them the file). A stream of this process on it
    // holds the lock too, and gives it up when it is taken over.
    if (!shared && !lockAgainstOtherProcesses(m_Fd)) {
        refuseLockedFile();
        return;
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
        if (shared && ::flock(m_Fd, LOCK_EX | LOCK_NB) != 0) {
            refuseLockedFile();
            return;
        }
        registry.streams.push_back(this);
    }
    struct stat st;
    const bool previous = !shared && ::fstat(m_Fd, &st) == 0 && st.st_size > 0;
    if (m_Options.keep > 0 && previous) {
        // Only the lock holder moves the files: PATH is this process's from here on.
        const int fd = shiftAndCreate();
        if (fd < 0) {
            const int error = errno;
            // The previous run's file is kept all the same: the records go on at its end.
            ::fcntl(m_Fd, F_SETFL, ::fcntl(m_Fd, F_GETFL) | O_APPEND);
            classContext<LogFileStream>().error(
                "Keeping the previous %s failed (%s); records are appended to it", m_Path.c_str(),
                strerror(error));
            return;
        }
        ::close(m_Fd);
        useFile(fd);
    } else {
        ::ftruncate(m_Fd, 0);
    }
    mapFile();
}

uint64_t LogFileStream::capacity() const {
    if (m_Options.maxSize == 0)
        return 0;
    // A file always has room for its announcements and the largest message after them.
    std::lock_guard<std::mutex> lock(m_PreambleMutex);
    return std::max<uint64_t>(m_Options.maxSize,
                              m_PreambleBytes + dlt::kMaxMessageLength + dlt::kStorageHeaderSize);
}

void LogFileStream::mapFile() {
    if (s_MappingAllowed.load())
        m_Mapping = os::AppendMapping::create(m_Fd, capacity());
    m_Live.store(m_Mapping.get(), std::memory_order_release);
    // Written with write(2): at the file's end, wherever another process cut it.
    if (!m_Mapping)
        ::fcntl(m_Fd, F_SETFL, ::fcntl(m_Fd, F_GETFL) | O_APPEND);
}

void LogFileStream::useFile(int fd) {
    struct stat st;
    m_Fd = fd;
    if (::fstat(fd, &st) == 0) {
        m_Device = st.st_dev;
        m_Inode = st.st_ino;
    }
}

namespace {

// PATH.N
std::string numbered(const std::string& path, unsigned long n) {
    char suffix[24];
    snprintf(suffix, sizeof suffix, ".%lu", n);
    return path + suffix;
}

}  // namespace

int LogFileStream::shiftAndCreate() {
    // The fresh file is made (and locked) first, under a name of this process's own: a
    // directory where it cannot be made (read-only, full) leaves every file where it was.
    const std::string fresh = numbered(m_Path, static_cast<unsigned long>(::getpid())) + ".new";
    const int fd = ::open(fresh.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0)
        return -1;
    ::flock(fd, LOCK_EX | LOCK_NB);
    auto giveUp = [&](int error) {
        ::unlink(fresh.c_str());
        ::close(fd);
        errno = error;
        return -1;
    };
    // The oldest kept file is replaced by the one before it, and so on up to PATH itself.
    for (unsigned int i = m_Options.keep; i > 1; --i) {
        if (::rename(numbered(m_Path, i - 1).c_str(), numbered(m_Path, i).c_str()) != 0 &&
            errno != ENOENT)
            return giveUp(errno);
    }
    const std::string first = numbered(m_Path, 1);
    if (::rename(m_Path.c_str(), first.c_str()) != 0)
        return giveUp(errno);
    if (::rename(fresh.c_str(), m_Path.c_str()) != 0) {
        const int error = errno;
        ::rename(first.c_str(), m_Path.c_str());
        return giveUp(error);
    }
    return fd;
}

void LogFileStream::rotate(os::AppendMapping* full) {
    std::lock_guard<std::mutex> lock(m_Mutex);
    if (m_Live.load(std::memory_order_relaxed) != full || m_Appending || m_Abandoned.load())
        return;
    // Soon after a failure to move on the records go on in this file.
    if (!rotationDue()) {
        full->raiseCapacity(m_Options.maxSize);
        return;
    }
    const int fd = shiftAndCreate();
    if (fd < 0) {
        // The records go on in this file, beyond the size: nothing is lost for a directory
        // that cannot be written or a full disk.
        full->raiseCapacity(m_Options.maxSize);
        rotationFailed(errno);
        return;
    }
    std::unique_ptr<os::AppendMapping> next;
    if (s_MappingAllowed.load())
        next = os::AppendMapping::create(fd, capacity());
    // The records that got their place in the full file are stored there; the first one that
    // did not fit tells where its content ends (it is on its way, holding no lock).
    uint64_t end = 0, sequence = 0;
    while (!full->closeForAppending(end, sequence))
        sched_yield();
    ::ftruncate64(m_Fd, static_cast<off64_t>(end));
    releaseRetired();
    std::unique_ptr<os::AppendMapping> retired = std::move(m_Mapping);
    const int retiredFd = m_Fd;
    useFile(fd);
    m_Mapping = std::move(next);
    writePreamble();
    if (!m_Mapping)
        ::fcntl(m_Fd, F_SETFL, ::fcntl(m_Fd, F_GETFL) | O_APPEND);
    m_Live.store(m_Mapping.get(), std::memory_order_seq_cst);
    // Threads may still be storing into the full file's windows, or hold its mapping: it is
    // released once every read section that may have read it has ended, counted from now that
    // no thread can read it any more.
    m_Retired.push_back({std::move(retired), retiredFd, os::startGracePeriod()});
}

bool LogFileStream::rotationDue() {
    const uint64_t now = os::clock::monotonicMilliseconds();
    if (now < m_NextRotation)
        return false;
    m_NextRotation = 0;
    return true;
}

void LogFileStream::rotationFailed(int error) {
    // Tried again a second later at the earliest, or once the file passed its size again.
    m_NextRotation = os::clock::monotonicMilliseconds() + kRotationRetryMs;
    classContext<LogFileStream>().error("Moving on from %s failed (%s); writing on in it",
                                        m_Path.c_str(), strerror(error));
}

void LogFileStream::rotateUnmapped() {
    if (!rotationDue())
        return;
    const int fd = shiftAndCreate();
    if (fd < 0) {
        rotationFailed(errno);
        m_Written = 0;
        return;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_APPEND);
    ::close(m_Fd);
    useFile(fd);
    m_Written = 0;
    writePreamble();
}

void LogFileStream::releaseRetired() {
    m_Retired.erase(std::remove_if(m_Retired.begin(), m_Retired.end(),
                                   [](Retired& retired) {
                                       if (!os::gracePeriodOverForOthers(retired.ticket))
                                           return false;
                                       retired.mapping.reset();
                                       ::close(retired.fd);
                                       return true;
                                   }),
                    m_Retired.end());
}

void LogFileStream::writePreamble() {
    std::lock_guard<std::mutex> lock(m_PreambleMutex);
    for (const auto& pieces : {&m_Announcements, &m_ThreadNames}) {
        for (const auto& entry : *pieces) {
            const std::string& piece = entry.second;
            if (m_Mapping) {
                const os::AppendMapping::Reservation place =
                    m_Mapping->reserve(framedSize(piece.size(), m_WithStorageHeader));
                if (place.status != os::AppendMapping::Status::Ready) {
                    countLost();
                    continue;
                }
                frameAt(place.at, piece.data(), piece.size(), m_WithStorageHeader,
                        static_cast<uint8_t>(place.sequence));
                m_Mapping->stored(place);
            } else {
                size_t size = 0;
                const unsigned char* bytes =
                    frame(piece.data(), piece.size(), m_WithStorageHeader, size);
                if (deliver(bytes, size))
                    m_Written += size;
                else
                    countLost();
            }
        }
    }
}

namespace {

// Where the fields of a content piece are: ECU, TMSP, MSIN, NOAR, APID, CTID, then arguments.
constexpr size_t kPieceContextId = 14;
constexpr size_t kPieceArguments = 18;

uint32_t readLe32(const char* p) {
    const auto* u = reinterpret_cast<const unsigned char*>(p);
    return uint32_t(u[0]) | (uint32_t(u[1]) << 8) | (uint32_t(u[2]) << 16) | (uint32_t(u[3]) << 24);
}

uint32_t threadNameMessageId() {
    static const uint32_t id = strings::hash(NThreadName::ThreadName().GetTypeName(), 0);
    return id;
}

}  // namespace

void LogFileStream::notePreamble(const char* data, size_t length) {
    if (length < kPieceArguments + 6)
        return;
    const char* args = data + kPieceArguments;
    const size_t room = length - kPieceArguments;
    if (memcmp(data + kPieceContextId, dlt::kAnnouncementContextId, 4) == 0) {
        // The announcement's first argument is the context's name.
        if (readLe32(args) != dlt::kTypeString)
            return;
        const size_t nameLength = static_cast<unsigned char>(args[4]) |
                                  (static_cast<size_t>(static_cast<unsigned char>(args[5])) << 8);
        if (6 + nameLength > room)
            return;
        std::lock_guard<std::mutex> lock(m_PreambleMutex);
        keepPiece(m_Announcements, std::string(args + 6, nameLength), data, length);
        return;
    }
    // A thread name: a binary record ('PROT', message id, raw data) of the thread-name message.
    if (room < 22 || readLe32(args) != dlt::kTypeSigned32 ||
        static_cast<int32_t>(readLe32(args + 4)) != dlt::BINARY_MESSAGE_TAG ||
        readLe32(args + 12) != threadNameMessageId() || readLe32(args + 16) != dlt::kTypeRaw)
        return;
    const size_t dataLength = static_cast<unsigned char>(args[20]) |
                              (static_cast<size_t>(static_cast<unsigned char>(args[21])) << 8);
    if (22 + dataLength > room)
        return;
    NThreadName::ThreadName name;
    std::string key(args + 22, dataLength);
    if (name.ParseFromString(key))
        key = numbered(numbered("", name.pid()), name.tid());
    std::lock_guard<std::mutex> lock(m_PreambleMutex);
    keepPiece(m_ThreadNames, key, data, length);
}

void LogFileStream::keepPiece(std::map<std::string, std::string>& pieces, const std::string& key,
                              const char* data, size_t length) {
    // Bounded for a process that makes threads (or contexts) without end: the first ones kept.
    if (pieces.size() >= kMostPreamblePieces && pieces.find(key) == pieces.end())
        return;
    std::string& kept = pieces[key];
    m_PreambleBytes -= kept.empty() ? 0 : framedSize(kept.size(), m_WithStorageHeader);
    kept.assign(data, length);
    m_PreambleBytes += framedSize(length, m_WithStorageHeader);
}

void LogFileStream::refuseLockedFile() {
    closeOutput();
    m_Kind = Kind::Unopenable;
    m_LockedElsewhere = true;
    classContext<LogFileStream>().error(
        "%s is written by another process; this process writes nothing into it", m_Path.c_str());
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
    ::flock(m_Fd, LOCK_UN);
}

void LogFileStream::continueAfterCut(os::AppendMapping* mapping) {
    if (mapping != m_Live.load(std::memory_order_acquire) || m_CutHandled.exchange(true))
        return;
    // Writers wait for the switch outside the mutex, which they would otherwise keep taking
    // from this thread.
    m_CutPending.store(true, std::memory_order_release);
    // Records that got their place in the mapping before are still stored there, and each
    // finds out by itself whether it reached the file; later ones come to write(2).
    const uint64_t next = m_Mapping->closeAfterCut();
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        if (!m_Appending && !m_Abandoned.load()) {
            // The file's new end is where the records go on, whoever else writes it.
            ::fcntl(m_Fd, F_SETFL, ::fcntl(m_Fd, F_GETFL) | O_APPEND);
            m_Counter = static_cast<uint8_t>(next);
            m_Appending = true;
        }
    }
    m_CutPending.store(false, std::memory_order_release);
    classContext<LogFileStream>().error(
        "%s was cut short by another process; records go on at its new end", m_Path.c_str());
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
    if (m_Options.maxSize != 0)
        notePreamble(data, length);
    // A full file makes its writers move on to the next one; a closed one was just replaced.
    for (unsigned int attempt = 0; attempt < kMostAttempts; ++attempt) {
        os::AppendMapping* const mapping = m_Live.load(std::memory_order_acquire);
        if (mapping == nullptr)
            break;
        const os::AppendMapping::Reservation place =
            mapping->reserve(framedSize(length, m_WithStorageHeader));
        if (place.status == os::AppendMapping::Status::Ready) {
            frameAt(place.at, data, length, m_WithStorageHeader,
                    static_cast<uint8_t>(place.sequence));
            if (__builtin_expect(!mapping->stored(place), 0)) {
                countLost();
                continueAfterCut(mapping);
                return;
            }
            reportLosses(classContext<LogFileStream>(), m_Path.c_str());
            return;
        }
        if (place.status == os::AppendMapping::Status::Lost) {
            countLost();
            if (mapping->cutShort())
                continueAfterCut(mapping);
            return;
        }
        if (place.status == os::AppendMapping::Status::Full) {
            rotate(mapping);
            // The record that tells where the full file's content ends is on its way.
            if (attempt >= 2)
                sched_yield();
            continue;
        }
        // Closed: a file being moved on from is replaced once the mutex is free again.
        if (m_Live.load(std::memory_order_acquire) == mapping) {
            { std::lock_guard<std::mutex> wait(m_Mutex); }
            if (m_Live.load(std::memory_order_acquire) == mapping)
                break;
        }
    }
    writeUnmapped(data, length);
}

void LogFileStream::writeUnmapped(const char* data, size_t length) {
    while (__builtin_expect(m_CutPending.load(std::memory_order_acquire), 0))
        sched_yield();
    bool delivered = false;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        // A closed mapping whose file is not appended to yet (fork, hand-over) takes nothing.
        const bool between = m_Mapping && !m_Appending;
        if (!between && !m_Abandoned.load() && (m_Fd >= 0 || reopenFifo())) {
            // Files written with write(2) move on by the bytes this process wrote into them
            // (after a fork other processes append too: such files are not moved on).
            if (m_Options.maxSize != 0 && m_Kind == Kind::Regular && !m_Appending &&
                m_Written + framedSize(length, m_WithStorageHeader) > capacity())
                rotateUnmapped();
            size_t size = 0;
            const unsigned char* bytes = frame(data, length, m_WithStorageHeader, size);
            delivered = deliver(bytes, size);
            if (delivered)
                m_Written += size;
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
    if (m_Kind == Kind::Regular && !fitsSizeLimit(size))
        return false;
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

bool LogFileStream::fitsSizeLimit(size_t size) const {
    struct rlimit limit;
    if (::getrlimit(RLIMIT_FSIZE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return true;
    // A write that starts at the limit raises SIGXFSZ, one that crosses it is cut short (and
    // would be rolled back): the message is lost either way, without the signal.
    // The file is appended to, so the write goes to its end.
    struct stat st;
    return ::fstat(m_Fd, &st) == 0 &&
           static_cast<uint64_t>(st.st_size) + size <= static_cast<uint64_t>(limit.rlim_cur);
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
