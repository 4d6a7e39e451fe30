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

namespace dlt {
class ExtendedHeader;
class Header;
}  // namespace dlt

// Message logger of the "daemon" output: every record becomes one DLT message, preceded by the
// 8-byte header of the DLT user protocol, written with one writev into the FIFO of the local DLT
// daemon. Nothing is registered with the daemon; every record is a plain log message.
//
// Every process of the unit writes into the same FIFO and only writes of at most PIPE_BUF bytes
// are atomic, so no write of this logger exceeds PIPE_BUF: protobuf records are fragmented to fit
// and any other record that does not fit is dropped whole.
class QEL_EXPORT DltDaemonLogger : public IMessageLogger {
public:
    // Only pipePath is used: an empty path means /var/tmp/dlt, and a non-empty DLT_PIPE_DIR
    // overrides it with $DLT_PIPE_DIR/dlt.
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

    // The FIFO path in use, after trimming and DLT_PIPE_DIR.
    const std::string& pipePath() const { return m_PipePath; }
    // True while a FIFO descriptor is open.
    bool isOpen() const { return m_Fd != -1; }
    // Messages the FIFO did not take (full, or no reader any more). Nothing is retried; a caller
    // that must not lose records can compare the count before and after a record.
    unsigned int lostMessages() const { return m_Lost.load(std::memory_order_relaxed); }

    // Largest DLT message (without the user header) that one write may carry.
    static size_t maxMessageSize();

    // MCNT from the counter, the process-wide ECU id and application id.
    void prepare(dlt::Header& header);
    // Encodes the message and writes it with the user header, or drops it when it does not fit.
    void write(dlt::Header& header);

private:
    void openPipe(const std::string& pipePath);
    // The common start of every record: prepare, timestamp, context id and level.
    static dlt::ExtendedHeader& begin(dlt::Header& header, unsigned int timestamp,
                                      const std::string& contextId, EMessageLogInfo level);

    os::Mutex m_Mutex;
    std::string m_PipePath;
    int m_Fd;
    uint32_t m_Counter;
    unsigned char m_UserHeader[8];
    std::vector<unsigned char> m_Buffer;
    std::atomic<unsigned int> m_Lost;
};

}  // namespace qel::base::log
