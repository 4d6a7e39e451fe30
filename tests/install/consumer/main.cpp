// A tiny application of the installed library: one context, one record, its own back end.
#include <iostream>

#include <boost/make_shared.hpp>

#include <qel/base/log/Context.h>
#include <qel/base/log/IMessageLogger.h>
#include <qel/base/log/LogBag.h>

using namespace qel::base::log;

namespace {

// Back end that prints records arriving as plain text and ignores the other calls, so the output
// shows whether a record went from the context through the library to the application.
class PrintingLogger : public IMessageLogger {
public:
    void RegisterContext(boost::shared_ptr<Anchor>, int, int) override {}
    bool LogContext(boost::shared_ptr<Anchor>, unsigned short, const std::string&, unsigned int,
                    const DltTender&) override {
        return true;
    }
    // The anchor must not be null, since its name is read without a check.
    void LogMessage(boost::shared_ptr<Anchor> anchor, const std::string& text, const std::string&,
                    EMessageLogInfo, unsigned int, const DltTender&) override {
        std::cout << "received: " << text << " from " << anchor->m_Name << std::endl;
    }
    void LogMessage(boost::shared_ptr<Anchor>, EMessageLogInfo,
                    const google::protobuf::MessageLite&, const DltTender&) override {}
    void LogMessage(boost::shared_ptr<Anchor>, unsigned int, const std::string&, EMessageLogInfo,
                    unsigned int, const DltTender&) override {}
};

}  // namespace

int main() {
    // Installed before the context is made and logs, so that the record finds this back end.
    LogBag::setIMessageLogger(boost::make_shared<PrintingLogger>());
    // Echo is masked out, which leaves the printing to the back end above.
    ContextStandard context("consumer::Main", IContext::DEFAULT_MASK & ~IContext::MASK_ECHO,
                            nullptr);
    context.debug("hello %d", 42);

    // The generated messages of the interface are usable by applications.
    DltTender tender;
    // Setting a field and serializing the message needs the generated code and the protobuf
    // runtime, so building this program exercises their headers and linking.
    tender.set_process_id(7);
    std::cout << "tender bytes: " << tender.SerializeAsString().size() << std::endl;
    return 0;
}
