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
// Levels: without external DLT configuration a context's own mask decides, and an id is
// registered again with a higher level when one of its contexts enables more (a raised mask, a
// loaded definition, a second context of the same name). With it, the level the daemon reports
// for an id (its configuration, dlt-control) sets the level bits of every context with that id,
// up as well as down. Announcements pass whatever level the daemon sets for "CTXT".
//
// Records are composed within the message buffer libdlt uses (DLT_LOG_MSG_BUF_LEN when it is
// set). New contexts are registered no faster than the daemon reads while libdlt's buffer is
// more than half full, and a registration libdlt refused is tried again with a later call.
//
// Delivery: libdlt writes each record into the daemon's FIFO at once, or keeps it in a buffer
// of its own while the FIFO is full or the daemon is absent and hands it over later. flush()
// waits for that buffer to empty; a process that must not lose its last records calls it
// before it exits. Records libdlt drops (its buffer full, libdlt not usable), records that
// arrive after libdlt shut down at process exit and records of a forked child (libdlt does
// nothing there until exec) are counted (lostMessages()); a logger that counted any reports the
// number on standard error when it is destroyed.
//
// Thread safety: every operation may be called from any thread, also in the child of a fork
// that other threads of its parent were logging at.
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
    // application was never registered); false on timeout, when libdlt has already shut down at
    // process exit, and in the child of a fork, where libdlt delivers nothing.
    bool flush(unsigned int timeoutMs);
    // Bytes libdlt still buffers for the daemon (0 when it is not in use).
    unsigned int pendingBytes() const;
    // Records that did not reach libdlt or that libdlt dropped: application not registered,
    // libdlt's buffer full or libdlt not usable, logged after libdlt shut down at exit or in a
    // forked child; announcements too large for one libdlt message. Records that libdlt keeps
    // for later are not counted, nor those it filters by their level.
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
