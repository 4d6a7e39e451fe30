#include <qel/base/log/DltDaemonLogger.h>

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <qel/base/log/Context.h>
#include <qel/base/log/ProcessState.h>
#include "log/dlt/ByteStream.h"
#include "log/dlt/Encoding.h"
#include "log/dlt/Header.h"
#include "log/dlt/ProtobufConversion.h"
#include "os/SigPipeGuard.h"

namespace qel::base::log {

namespace {

// Created on first use: a logger may be built during the static initialisation of another unit.
ContextStandard& ownLog() {
    static ContextStandard log(typeid(DltDaemonLogger), nullptr);
    return log;
}

const char* const DEFAULT_PIPE_DIR = "/var/tmp";
const unsigned int MASK_REGISTER = 0x400;
const size_t USER_HEADER_SIZE = 8;
// Every process of the unit writes into the FIFO and only writes of at most PIPE_BUF bytes are
// atomic: a longer write into a nearly full FIFO is cut short and corrupts the daemon's stream for
// every writer. So one write, user header included, never exceeds PIPE_BUF.
const size_t MAX_MESSAGE_SIZE = PIPE_BUF - USER_HEADER_SIZE;
// Bytes a fragment record needs besides its payload: headers (22), tag and message id (16), raw
// length (6) and the tender pair with every fragment field set (8 + 6 + 31) come to 89.
const size_t FRAGMENT_OVERHEAD = 100;

std::string trimmed(const std::string& text) {
    const char* blanks = " \t\r\n";
    size_t first = text.find_first_not_of(blanks);
    if (first == std::string::npos)
        return std::string();
    size_t last = text.find_last_not_of(blanks);
    return text.substr(first, last - first + 1);
}

}  // namespace

DltDaemonLogger::DltDaemonLogger(const std::string& pipePath, const std::string& /*application*/,
                                 const std::string& /*description*/)
    : m_Mutex("DltDaemonLogger"),
      m_Fd(-1),
      m_Counter(0),
      m_UserHeader{'D', 'U', 'H', 0x01, 0x01, 0x00, 0x00, 0x00},
      m_Buffer(MAX_MESSAGE_SIZE),
      m_Lost(0) {
    if (state::outputMask() & MASK_REGISTER)
        openPipe(pipePath);
}

DltDaemonLogger::~DltDaemonLogger() {
    if (m_Fd != -1)
        ::close(m_Fd);
}

size_t DltDaemonLogger::maxMessageSize() {
    return MAX_MESSAGE_SIZE;
}

void DltDaemonLogger::openPipe(const std::string& pipePath) {
    m_PipePath = trimmed(pipePath);
    const char* dir = ::getenv("DLT_PIPE_DIR");
    if (dir && *dir) {
        m_PipePath = std::string(dir) + "/dlt";
        ownLog().debug("use pipe %s set by DLT_PIPE_DIR", m_PipePath.c_str());
    } else if (m_PipePath.empty()) {
        m_PipePath = std::string(DEFAULT_PIPE_DIR) + "/dlt";
        ownLog().debug("use default pipe %s", m_PipePath.c_str());
    }
    int fd = ::open(m_PipePath.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    // The default directory is writable by everybody: a file or link planted under the FIFO's
    // name must not receive the process's logs.
    struct stat st;
    if (fd != -1 && (::fstat(fd, &st) != 0 || !S_ISFIFO(st.st_mode))) {
        ::close(fd);
        fd = -1;
    }
    if (fd == -1) {
        ownLog().error("Logging disabled, FIFO %s cannot be opened with open()!",
                       m_PipePath.c_str());
        return;
    }
    m_Fd = fd;
}

void DltDaemonLogger::prepare(dlt::Header& header) {
    header.setMessageCounter(static_cast<uint8_t>(m_Counter));
    ++m_Counter;
    header.setEcuId(state::ecuId());
    header.extendedHeader().setApplicationId(state::applicationId());
}

void DltDaemonLogger::write(dlt::Header& header) {
    // Checked before encoding: a message that does not fit is dropped whole, never in part.
    if (m_Fd == -1 || header.size(false) > m_Buffer.size())
        return;
    dlt::ByteStream out(m_Buffer.data(), m_Buffer.size());
    header.write(out, false);
    if (out.overflowed())
        return;
    struct iovec pieces[2] = {{m_UserHeader, USER_HEADER_SIZE}, {m_Buffer.data(), out.size()}};
    // A full FIFO or a vanished reader loses the message; nothing is retried. A vanished reader
    // (daemon stopped) must not kill the application with SIGPIPE.
    os::SigPipeGuard guard;
    // Writes of at most PIPE_BUF bytes into a FIFO are all or nothing.
    if (::writev(m_Fd, pieces, 2) < 0)
        m_Lost.fetch_add(1, std::memory_order_relaxed);
}

dlt::ExtendedHeader& DltDaemonLogger::begin(dlt::Header& header, unsigned int timestamp,
                                            const std::string& contextId, EMessageLogInfo level) {
    header.setTimestamp(timestamp);
    dlt::ExtendedHeader& ext = header.extendedHeader();
    ext.setContextId(contextId);
    ext.setMessageInfo(static_cast<int>(level));
    return ext;
}

void DltDaemonLogger::RegisterContext(boost::shared_ptr<Anchor>, int, int) {}

bool DltDaemonLogger::LogContext(boost::shared_ptr<Anchor> anchor, unsigned short mask,
                                 const std::string& definition, unsigned int timestamp,
                                 const DltTender& tender) {
    os::ScopedLock lock(m_Mutex);
    if (m_Fd == -1)
        return true;
    dlt::Header header;
    prepare(header);
    dlt::ExtendedHeader& ext =
        begin(header, timestamp, dlt::ANNOUNCEMENT_CONTEXT_ID, EMessageLogInfo::INFO);
    ext.addString(anchor->m_Name);
    ext.addString(anchor->m_Id);
    ext.addInt32(static_cast<int32_t>(mask));
    ext.addString(definition);
    ext.addTender(tender);
    write(header);
    return true;
}

void DltDaemonLogger::LogMessage(boost::shared_ptr<Anchor> anchor, const std::string& text,
                                 const std::string& note, EMessageLogInfo level,
                                 unsigned int timestamp, const DltTender& tender) {
    os::ScopedLock lock(m_Mutex);
    if (m_Fd == -1)
        return;
    dlt::Header header;
    prepare(header);
    dlt::ExtendedHeader& ext = begin(header, timestamp, anchor->m_Id, level);
    ext.addString(text);
    if (!note.empty())
        ext.addString(note);
    ext.addTender(tender);
    write(header);
}

void DltDaemonLogger::LogMessage(boost::shared_ptr<Anchor> anchor, unsigned int messageId,
                                 const std::string& data, EMessageLogInfo level,
                                 unsigned int timestamp, const DltTender& tender) {
    os::ScopedLock lock(m_Mutex);
    if (m_Fd == -1)
        return;
    dlt::Header header;
    prepare(header);
    dlt::ExtendedHeader& ext = begin(header, timestamp, anchor->m_Id, level);
    ext.addInt32(dlt::BINARY_MESSAGE_TAG);
    ext.addInt32(static_cast<int32_t>(messageId));
    ext.addRaw(data);
    ext.addTender(tender);
    write(header);
}

void DltDaemonLogger::LogMessage(boost::shared_ptr<Anchor> anchor, EMessageLogInfo level,
                                 const google::protobuf::MessageLite& message,
                                 const DltTender& tender) {
    os::ScopedLock lock(m_Mutex);
    if (m_Fd == -1)
        return;
    // Fragments sized by the container size in force, but never beyond what fits in one write.
    const unsigned int pipeLimit = MAX_MESSAGE_SIZE - FRAGMENT_OVERHEAD;
    unsigned int fragment = streamFragmentPayload();
    if (fragment == 0 || fragment > pipeLimit)
        fragment = pipeLimit;
    logProtobufAsBinary(*this, anchor, level, message, tender, fragment);
}

}  // namespace qel::base::log
