#pragma once

#include <atomic>
#include <map>
#include <string>

#include <boost/shared_ptr.hpp>

#include <qel/base/basics/Export.h>
#include <qel/base/log/IMessageLogger.h>

namespace qel::base::log {

// Message logger of the "genivi" output: every record goes to the DLT user library (libdlt),
// which owns the application and context registrations, the message counters, the connection
// to the daemon and the daemon's log-level control. Contexts are registered with libdlt under
// their context ids, announcements go to the library context "CTXT".
//
// Delivery: libdlt writes each record into the daemon's FIFO at once, or keeps it in a buffer
// of its own while the FIFO is full or the daemon is absent and hands it over later. flush()
// waits for that buffer to empty; a process that must not lose its last records calls it
// before it exits. Records libdlt refuses (its buffer full, libdlt not usable) and records that
// arrive after libdlt shut down at process exit are counted (lostMessages()); a logger that
// counted any reports the number on standard error when it is destroyed.
//
// Thread safety: every operation may be called from any thread.
class QEL_EXPORT DltLibraryLogger : public IMessageLogger {
public:
    // Registers the application with libdlt when the output mask has MASK_REGISTER (0x400);
    // otherwise nothing reaches libdlt and every record is counted as lost.
    DltLibraryLogger(const std::string& application, const std::string& description);
    ~DltLibraryLogger() override;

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

    // Waits until libdlt has handed every record it still buffers to the daemon, at most
    // `timeoutMs` milliseconds. True when nothing is left in libdlt's buffer (at once when the
    // application was never registered); false on timeout, or when libdlt has already shut
    // down at process exit with records left.
    bool flush(unsigned int timeoutMs);
    // Bytes libdlt still buffers for the daemon (0 when it is not in use).
    unsigned int pendingBytes() const;
    // Records that did not reach libdlt or that libdlt refused: application not registered,
    // libdlt's buffer full or libdlt not usable, or logged after libdlt shut down at exit.
    // Records that libdlt filters by their level are not counted.
    unsigned int lostMessages() const { return m_Lost.load(std::memory_order_relaxed); }
    // Whether the application is registered with libdlt.
    bool isRegistered() const { return m_Registered; }

private:
    std::map<std::string, boost::shared_ptr<DltLibraryContext> > m_Contexts;
    bool m_TranslationRegistered;
    boost::shared_ptr<DltLibraryContext> m_TranslationContext;
    bool m_Registered;
    std::atomic<unsigned int> m_Lost;
};

}  // namespace qel::base::log
