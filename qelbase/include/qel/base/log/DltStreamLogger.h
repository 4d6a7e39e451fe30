#pragma once

#include <atomic>

#include <boost/shared_ptr.hpp>

#include <qel/base/basics/Export.h>
#include <qel/base/log/IMessageLogger.h>

namespace qel::base::log {

class LogContentQueue;

// The message logger behind every byte-stream output: encodes each call into a DLT message
// without its first four standard-header bytes (a content piece) and writes it into the content
// queue. Each piece is built in a buffer on the calling thread's stack (a thread-local buffer
// for the rare large one), so only the queue is shared. Without a queue it does nothing.
//
// A message carries at most 65535 bytes (its LEN field has 16 bits): a longer text is cut to fit,
// a longer binary record is split into fragments the way protobuf records are split, and what
// still cannot be framed (an announcement of a name that long) is counted in lostMessages().
class QEL_EXPORT DltStreamLogger : public IMessageLogger {
public:
    static boost::shared_ptr<IMessageLogger> create(boost::shared_ptr<LogContentQueue> queue);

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

    // Records that could not be made into a message; what the stream then fails to deliver is
    // the stream's own count.
    unsigned int lostMessages() const { return m_Lost.load(std::memory_order_relaxed); }

private:
    explicit DltStreamLogger(boost::shared_ptr<LogContentQueue> queue);

    boost::shared_ptr<LogContentQueue> m_Queue;
    std::atomic<unsigned int> m_Lost{0};
};

}  // namespace qel::base::log
