#pragma once

#include <stdint.h>

#include <atomic>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include <qel/base/basics/Export.h>
#include <qel/base/log/IMessageLogger.h>
#include <qel/base/os/Mutex.h>

namespace qel::base::log {

// Message logger of the "daemon" output: every record becomes one DLT message, preceded by the
// 8-byte header of the DLT user protocol, written with one writev into the FIFO of the local DLT
// daemon. Nothing is registered with the daemon; every record is a plain log message.
//
// Every process of the unit writes into the same FIFO and only writes of at most PIPE_BUF bytes
// are atomic, so no write of this logger exceeds PIPE_BUF: a longer text is cut to fit (marked
// "...size error:<length>"), protobuf and binary records are split into fragments that fit, and
// what still does not fit (an announcement of a name that long) is dropped whole and counted.
//
// The FIFO: $DLT_PIPE_DIR/dlt when that is set, else the given path; without either,
// /var/tmp/dlt and, when that does not open, /tmp/dlt (where Debian's dlt-daemon makes it). It
// is opened without following a symbolic link as its last component and used only when it is
// a FIFO. When the daemon goes away (it stopped reading, or its FIFO cannot be opened), records
// are lost and counted, and the FIFO is opened again, at most once a second, as records come:
// a restarted daemon gets the records from then on.
class QEL_EXPORT DltDaemonLogger : public IMessageLogger {
public:
    // Only pipePath is used: see above.
    DltDaemonLogger(const std::string& pipePath, const std::string& application,
                    const std::string& description);
    ~DltDaemonLogger() override;

    void RegisterContext(boost::shared_ptr<Anchor> anchor, int logLevel, int traceStatus) override;
    bool LogContext(boost::shared_ptr<Anchor> anchor, unsigned short mask,
                    const std::string& definition, unsigned int timestamp,
                    const DltTender& tender) override;
    void LogMessage(boost::shared_ptr<Anchor> anchor, const std::string& text,
                    const std::string& note, EMessageLogInfo level, unsigned int timestamp,
                    const DltTender& tender) override;
    void LogMessage(boost::shared_ptr<Anchor> anchor, EMessageLogInfo level,
                    const google::protobuf::MessageLite& message, const DltTender& tender) override;
    void LogMessage(boost::shared_ptr<Anchor> anchor, unsigned int messageId,
                    const std::string& data, EMessageLogInfo level, unsigned int timestamp,
                    const DltTender& tender) override;

    // The FIFO path in use, after trimming and DLT_PIPE_DIR (of the two defaults, the one that
    // opened last; the first while neither did).
    const std::string& pipePath() const {
        return m_OnFallback.load(std::memory_order_acquire) ? m_FallbackPath : m_PipePath;
    }
    // True while a FIFO descriptor is open.
    bool isOpen() const { return m_Fd.load(std::memory_order_relaxed) != -1; }
    // Why no FIFO could be opened when the logger was built, naming every path tried (for
    // instance "FIFO /var/tmp/dlt (does not exist) or /tmp/dlt (has no reader)"); empty when one
    // was opened.
    const std::string& openFailure() const { return m_OpenFailure; }
    // Records that were not written: the FIFO was full or had no reader any more, the record did
    // not fit into one write, or no FIFO is open. Nothing is retried; a caller that must not lose
    // records can compare the count before and after a record.
    unsigned int lostMessages() const { return m_Lost.load(std::memory_order_relaxed); }
    // Why the last record was not written: EAGAIN the FIFO was full, EPIPE the daemon stopped
    // reading (also while its FIFO is looked for again), EMSGSIZE the record did not fit into
    // one write, EBADF no FIFO is open; 0 when the last record was written.
    int lastWriteError() const { return m_LastError.load(std::memory_order_relaxed); }

    // Largest DLT message (without the user header) that one write may carry.
    static size_t maxMessageSize();

private:
    friend struct DaemonFifo;

    os::Mutex m_Mutex;
    std::string m_PipePath;
    std::atomic<int> m_Fd;
    uint32_t m_Counter;
    unsigned char m_UserHeader[8];
    std::vector<unsigned char> m_Buffer;
    std::atomic<unsigned int> m_Lost;
    std::atomic<int> m_LastError;
    // The output mask allowed a FIFO when the logger was built.
    bool m_Enabled;
    // /tmp/dlt when the default /var/tmp/dlt is m_PipePath, else empty.
    std::string m_FallbackPath;
    std::atomic<bool> m_OnFallback;
    // While no FIFO is open: the error that records report, and the earliest time (monotonic
    // milliseconds) to open the FIFO again.
    int m_ClosedError;
    uint64_t m_NextOpenAttempt;
    std::string m_OpenFailure;
};

}  // namespace qel::base::log
