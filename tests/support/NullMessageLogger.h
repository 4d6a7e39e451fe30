#pragma once

#include <string>

#include <qel/base/log/IMessageLogger.h>

namespace qel::test {

// A message logger that takes every call and keeps nothing: what the record path costs up to
// the back end (the calls are virtual, so the compiler cannot leave out what they receive).
class NullMessageLogger : public base::log::IMessageLogger {
public:
    void RegisterContext(boost::shared_ptr<base::log::Anchor>, int, int) override {}
    bool LogContext(boost::shared_ptr<base::log::Anchor>, unsigned short, const std::string&,
                    unsigned int, const base::log::DltTender&) override {
        return true;
    }
    void LogMessage(boost::shared_ptr<base::log::Anchor>, const std::string&, const std::string&,
                    base::log::EMessageLogInfo, unsigned int,
                    const base::log::DltTender&) override {}
    void LogMessage(boost::shared_ptr<base::log::Anchor>, base::log::EMessageLogInfo,
                    const google::protobuf::MessageLite&, const base::log::DltTender&) override {}
    void LogMessage(boost::shared_ptr<base::log::Anchor>, unsigned int, const std::string&,
                    base::log::EMessageLogInfo, unsigned int,
                    const base::log::DltTender&) override {}
};

}  // namespace qel::test
