#pragma once

#include <string>

#include <boost/shared_ptr.hpp>

#include <qel/base/basics/Export.h>
#include <qel/base/log/Anchor.h>
#include <qel/base/log/DltTender.pb.h>
#include <qel/base/log/Severity.h>

namespace google::protobuf {
class MessageLite;
}

namespace qel::base::log {

using NDltTender::DltTender;

// The back end through which the context layer delivers everything that leaves the process.
//
// Thread safety: implementations accept calls from any thread at any time, concurrently.
// Re-entrancy: an implementation may log through a context of its own while handling a call;
// the record then re-enters the same logger on the same thread.
class QEL_EXPORT IMessageLogger {
public:
    virtual ~IMessageLogger();

    // The context is about to be used; logLevel is its highest enabled severity. A repeated
    // registration of the same context changes nothing, except that a back end with levels of
    // its own (the DLT user library) raises the context's level to a higher logLevel.
    virtual void RegisterContext(boost::shared_ptr<Anchor> anchor, int logLevel,
                                 int traceStatus) = 0;
    // Announcement of a context with its level mask and the definition that set it. True when
    // the announcement was emitted or stored.
    virtual bool LogContext(boost::shared_ptr<Anchor> anchor, unsigned short mask,
                            const std::string& definition, unsigned int timestamp,
                            const DltTender& tender) = 0;
    // Text record; note is the limiter's description, empty when absent.
    virtual void LogMessage(boost::shared_ptr<Anchor> anchor, const std::string& text,
                            const std::string& note, EMessageLogInfo level, unsigned int timestamp,
                            const DltTender& tender) = 0;
    // Protobuf record; the back end takes the timestamp itself.
    virtual void LogMessage(boost::shared_ptr<Anchor> anchor, EMessageLogInfo level,
                            const google::protobuf::MessageLite& message,
                            const DltTender& tender) = 0;
    // Binary record: a serialized (possibly compressed, possibly partial) protobuf message.
    virtual void LogMessage(boost::shared_ptr<Anchor> anchor, unsigned int messageId,
                            const std::string& data, EMessageLogInfo level, unsigned int timestamp,
                            const DltTender& tender) = 0;

    // Payload compression shared by the back ends.
    static bool compress(std::string& data, unsigned int threshold);
    static int compressionMethod();
    static bool enableCompression(bool enable);
};

}  // namespace qel::base::log
