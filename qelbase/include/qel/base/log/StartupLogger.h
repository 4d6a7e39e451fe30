#pragma once

#include <deque>
#include <map>
#include <string>

#include <boost/shared_ptr.hpp>

#include <qel/base/basics/Export.h>
#include <qel/base/log/IMessageLogger.h>
#include <qel/base/os/Mutex.h>

namespace qel::base::log {

// Receives the calls made before an output exists and replays them, in arrival order and with
// their original timestamps, into the real message logger once that exists.
//
// Thread safety: every operation, flush included, holds one static recursive mutex shared by
// all instances.
class QEL_EXPORT StartupLogger : public IMessageLogger {
public:
    // One buffered call.
    class Message {
    public:
        Message(boost::shared_ptr<Anchor> anchor, unsigned int timestamp, const DltTender& tender,
                EMessageLogInfo severity);
        virtual ~Message();
        // Replays the call into `target`.
        virtual void replay(IMessageLogger& target) = 0;

        boost::shared_ptr<Anchor> anchor;
        unsigned int timestamp;
        DltTender tender;
        EMessageLogInfo severity;
    };
    class RegisterMessage;
    class ContextMessage;
    class TextMessage;
    class BinMessage;

    static boost::shared_ptr<StartupLogger> create(unsigned int capacity);
    explicit StartupLogger(unsigned int capacity);
    ~StartupLogger() override;

    // Sends the report "Queue saved:<n> lost:<m> (startup)" and then every buffered call to
    // `target`. Calls that still arrive here afterwards go straight to `target`.
    void flush(boost::shared_ptr<IMessageLogger> target);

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

    unsigned int size() const;
    unsigned int lost() const;

private:
    std::deque<boost::shared_ptr<Message> > m_Messages;
    unsigned int m_Capacity;
    unsigned int m_Lost;
    std::map<boost::shared_ptr<Anchor>, boost::shared_ptr<Anchor> > m_AnchorCopies;
    boost::shared_ptr<IMessageLogger> m_Target;
};

}  // namespace qel::base::log
