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
            logf(1, nullptr, format, args...);
    }
    template <typename... Args>
    void error(const char* format, Args... args) {
        if (isError())
            logf(2, nullptr, format, args...);
    }
    template <typename... Args>
    void warn(const char* format, Args... args) {
        if (isWarn())
            logf(3, nullptr, format, args...);
    }
    template <typename... Args>
    void debug(const char* format, Args... args) {
        if (isDebug())
            logf(5, nullptr, format, args...);
    }
    template <typename... Args>
    void verbose(const char* format, Args... args) {
        if (isVerbose())
            logf(6, nullptr, format, args...);
    }

    // limited printf form
    template <typename... Args>
    void error(Limiter* limiter, const char* format, Args... args) {
        if (isError())
            logf(2, limiter, format, args...);
    }
    template <typename... Args>
    void warn(Limiter* limiter, const char* format, Args... args) {
        if (isWarn())
            logf(3, limiter, format, args...);
    }
    template <typename... Args>
    void debug(Limiter* limiter, const char* format, Args... args) {
        if (isDebug())
            logf(5, limiter, format, args...);
    }
    template <typename... Args>
    void verbose(Limiter* limiter, const char* format, Args... args) {
        if (isVerbose())
            logf(6, limiter, format, args...);
    }
    // Assertion reports: FATAL severity through the given limiter.
    template <typename... Args>
    void report(Limiter* limiter, const char* format, Args... args) {
        if (isFatal())
            logf(1, limiter, format, args...);
    }

    // message form
    void error(const google::protobuf::MessageLite& message) {
        if (isError())
            logMessage(2, message);
    }
    void warn(const google::protobuf::MessageLite& message) {
        if (isWarn())
            logMessage(3, message);
    }
    void debug(const google::protobuf::MessageLite& message) {
        if (isDebug())
            logMessage(5, message);
    }
    void verbose(const google::protobuf::MessageLite& message) {
        if (isVerbose())
            logMessage(6, message);
    }

    // stream form: logs str() of a std::ostringstream; nothing for null or other streams
    void error(std::ostream* stream) {
        if (isError())
            logStream(2, stream);
    }
    void warn(std::ostream* stream) {
        if (isWarn())
            logStream(3, stream);
    }
    void debug(std::ostream* stream) {
        if (isDebug())
            logStream(5, stream);
    }
    void verbose(std::ostream* stream) {
        if (isVerbose())
            logStream(6, stream);
    }

    // format form: logs str() of a boost::format
    void error(const boost::format& format) {
        if (isError())
            logFormat(2, format);
    }
    void warn(const boost::format& format) {
        if (isWarn())
            logFormat(3, format);
    }
    void debug(const boost::format& format) {
        if (isDebug())
            logFormat(5, format);
    }
    void verbose(const boost::format& format) {
        if (isVerbose())
            logFormat(6, format);
    }

    // The record path behind the helpers (level already tested). The helpers forward their
    // arguments, so the format is not a literal here and the compiler cannot check it.
    void logf(int severity, Limiter* limiter, const char* format, ...);
    void logMessage(int severity, const google::protobuf::MessageLite& message);
    void logStream(int severity, std::ostream* stream);
    void logFormat(int severity, const boost::format& format);
    void logText(int severity, const std::string& text);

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
