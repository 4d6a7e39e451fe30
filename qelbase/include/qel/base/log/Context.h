#pragma once

#include <stdint.h>

#include <iosfwd>
#include <string>
#include <typeinfo>
#include <utility>

#include <boost/format/format_fwd.hpp>
#include <boost/shared_ptr.hpp>

#include <qel/base/basics/Export.h>
#include <qel/base/log/ContextImplementation.h>
#include <qel/base/log/IContext.h>
#include <qel/base/log/Severity.h>

namespace google::protobuf {
class MessageLite;
}

namespace qel::base::log {

class IContextLogging;
class Limiter;

// The handle through which a class logs, normally a static member built from the class's type:
//
//     static qel::base::log::ContextStandard s_Log(typeid(MyClass), nullptr);
//     s_Log.debug("value %d of %d", i, n);
//
// The level test of every helper is inline: a disabled level costs one bit test and no call.
class QEL_EXPORT Context {
public:
    Context(const char* name, unsigned int mask, const char* suffix);
    Context(const std::type_info& type, const char* suffix, unsigned int mask);
    virtual ~Context();

    static void setLoggingImplementation(boost::shared_ptr<IContextLogging> registry);
    // Monotonic clock in units of 100 microseconds.
    static uint64_t timestamp();

    // Definitions and dumps of the installed registry; false without one.
    //
    // loadDefinitions replaces the definitions by those of `text`, one per line in the form
    // "PATTERN = MASK" (a regular expression over a context's whole name, a hexadecimal mask
    // with or without 0x), and applies them to every context. Blank lines are skipped; a line
    // that is not of that form, or whose mask or pattern does not parse, is ignored with a
    // WARN naming it, and the result is then false (the other lines still apply).
    static bool loadDefinitions(const std::string& text);
    static bool dumpDefinitions(std::ostream& out);
    static bool dumpContextIds(std::ostream& out);
    static bool dumpInstances(std::ostream& out);

    bool isFatal() { return impl()->isEnabled(IContext::FATAL); }
    bool isError() { return impl()->isEnabled(IContext::ERROR); }
    bool isWarn() { return impl()->isEnabled(IContext::WARN); }
    bool isDebug() { return impl()->isEnabled(IContext::DEBUG); }
    bool isVerbose() { return impl()->isEnabled(IContext::VERBOSE); }
    bool isEnabled(unsigned int bits) { return impl()->isEnabled(bits); }
    bool isEcho() { return impl()->isEnabled(IContext::MASK_ECHO); }
    bool isRegister() { return impl()->isEnabled(IContext::MASK_REGISTER); }
    bool isActive() const { return impl()->isActive(); }
    void setMask(unsigned int mask) { impl()->setMask(mask); }
    const boost::shared_ptr<Anchor>& getAnchor() const { return impl()->getAnchor(); }
    const boost::shared_ptr<IContext>& get() const { return m_Context; }

    // printf form
    template <typename... Args>
    void fatal(const char* format, Args... args) {
        if (isFatal())
            logf(EMessageLogInfo::FATAL, nullptr, format, args...);
    }
    template <typename... Args>
    void error(const char* format, Args... args) {
        if (isError())
            logf(EMessageLogInfo::ERROR, nullptr, format, args...);
    }
    template <typename... Args>
    void warn(const char* format, Args... args) {
        if (isWarn())
            logf(EMessageLogInfo::WARN, nullptr, format, args...);
    }
    template <typename... Args>
    void debug(const char* format, Args... args) {
        if (isDebug())
            logf(EMessageLogInfo::DEBUG, nullptr, format, args...);
    }
    template <typename... Args>
    void verbose(const char* format, Args... args) {
        if (isVerbose())
            logf(EMessageLogInfo::VERBOSE, nullptr, format, args...);
    }

    // limited printf form
    template <typename... Args>
    void error(Limiter* limiter, const char* format, Args... args) {
        if (isError())
            logf(EMessageLogInfo::ERROR, limiter, format, args...);
    }
    template <typename... Args>
    void warn(Limiter* limiter, const char* format, Args... args) {
        if (isWarn())
            logf(EMessageLogInfo::WARN, limiter, format, args...);
    }
    template <typename... Args>
    void debug(Limiter* limiter, const char* format, Args... args) {
        if (isDebug())
            logf(EMessageLogInfo::DEBUG, limiter, format, args...);
    }
    template <typename... Args>
    void verbose(Limiter* limiter, const char* format, Args... args) {
        if (isVerbose())
            logf(EMessageLogInfo::VERBOSE, limiter, format, args...);
    }
    // Assertion reports: FATAL severity through the given limiter.
    template <typename... Args>
    void report(Limiter* limiter, const char* format, Args... args) {
        if (isFatal())
            logf(EMessageLogInfo::FATAL, limiter, format, args...);
    }

    // message form
    void error(const google::protobuf::MessageLite& message) {
        if (isError())
            logMessage(EMessageLogInfo::ERROR, message);
    }
    void warn(const google::protobuf::MessageLite& message) {
        if (isWarn())
            logMessage(EMessageLogInfo::WARN, message);
    }
    void debug(const google::protobuf::MessageLite& message) {
        if (isDebug())
            logMessage(EMessageLogInfo::DEBUG, message);
    }
    void verbose(const google::protobuf::MessageLite& message) {
        if (isVerbose())
            logMessage(EMessageLogInfo::VERBOSE, message);
    }

    // stream form: logs str() of a std::ostringstream; nothing for null or other streams
    void error(std::ostream* stream) {
        if (isError())
            logStream(EMessageLogInfo::ERROR, stream);
    }
    void warn(std::ostream* stream) {
        if (isWarn())
            logStream(EMessageLogInfo::WARN, stream);
    }
    void debug(std::ostream* stream) {
        if (isDebug())
            logStream(EMessageLogInfo::DEBUG, stream);
    }
    void verbose(std::ostream* stream) {
        if (isVerbose())
            logStream(EMessageLogInfo::VERBOSE, stream);
    }

    // format form: logs str() of a boost::format
    void error(const boost::format& format) {
        if (isError())
            logFormat(EMessageLogInfo::ERROR, format);
    }
    void warn(const boost::format& format) {
        if (isWarn())
            logFormat(EMessageLogInfo::WARN, format);
    }
    void debug(const boost::format& format) {
        if (isDebug())
            logFormat(EMessageLogInfo::DEBUG, format);
    }
    void verbose(const boost::format& format) {
        if (isVerbose())
            logFormat(EMessageLogInfo::VERBOSE, format);
    }

    // The record path behind the helpers (level already tested). The helpers forward their
    // arguments, so the format is not a literal here and the compiler cannot check it.
    void logf(EMessageLogInfo severity, Limiter* limiter, const char* format, ...);
    void logMessage(EMessageLogInfo severity, const google::protobuf::MessageLite& message);
    void logStream(EMessageLogInfo severity, std::ostream* stream);
    void logFormat(EMessageLogInfo severity, const boost::format& format);
    void logText(EMessageLogInfo severity, const std::string& text);

protected:
    explicit Context(boost::shared_ptr<IContext> context) : m_Context(std::move(context)) {}

    ContextImplementation* impl() const {
        return static_cast<ContextImplementation*>(m_Context.get());
    }

    boost::shared_ptr<IContext> m_Context;
};

// The usual context: the default mask unless given.
class QEL_EXPORT ContextStandard : public Context {
public:
    ContextStandard(const std::type_info& type, const char* suffix);
    ContextStandard(const char* name, unsigned int mask, const char* suffix);
    ContextStandard(const std::type_info& type, const char* suffix, unsigned int mask);
};

// Named from a type plus "prefix::suffix" (either part optional).
class QEL_EXPORT ContextExtended : public Context {
public:
    ContextExtended(const std::type_info& type, const char* prefix, unsigned int mask,
                    const char* suffix);
};

}  // namespace qel::base::log
