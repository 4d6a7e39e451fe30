#pragma once

#include <stdarg.h>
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

// The printf helpers below: with GCC always inlined, forwarding their arguments as they are.
#if defined(__GNUC__) && !defined(__clang__)
#define QEL_PRINTF_HELPER(formatIndex, firstArgument) \
    __attribute__((always_inline, format(printf, formatIndex, firstArgument))) inline
#define QEL_FORWARD_PRINTF(severity, limiter) \
    logf(severity, limiter, format, __builtin_va_arg_pack())
#else
#define QEL_PRINTF_HELPER(formatIndex, firstArgument) \
    __attribute__((format(printf, formatIndex, firstArgument)))
#define QEL_FORWARD_PRINTF(severity, limiter)  \
    do {                                       \
        va_list args;                          \
        va_start(args, format);                \
        logv(severity, limiter, format, args); \
        va_end(args);                          \
    } while (false)
#endif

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

    // printf form. Each format is checked against its arguments as printf's are (-Wformat; a
    // class-type argument does not compile). With GCC the helpers are always inlined and pass
    // their arguments on untouched, so a disabled level costs the caller one bit test; other
    // compilers call them.
    QEL_PRINTF_HELPER(2, 3) void fatal(const char* format, ...) {
        if (isFatal())
            QEL_FORWARD_PRINTF(EMessageLogInfo::FATAL, nullptr);
    }
    QEL_PRINTF_HELPER(2, 3) void error(const char* format, ...) {
        if (isError())
            QEL_FORWARD_PRINTF(EMessageLogInfo::ERROR, nullptr);
    }
    QEL_PRINTF_HELPER(2, 3) void warn(const char* format, ...) {
        if (isWarn())
            QEL_FORWARD_PRINTF(EMessageLogInfo::WARN, nullptr);
    }
    QEL_PRINTF_HELPER(2, 3) void debug(const char* format, ...) {
        if (isDebug())
            QEL_FORWARD_PRINTF(EMessageLogInfo::DEBUG, nullptr);
    }
    QEL_PRINTF_HELPER(2, 3) void verbose(const char* format, ...) {
        if (isVerbose())
            QEL_FORWARD_PRINTF(EMessageLogInfo::VERBOSE, nullptr);
    }

    // limited printf form
    QEL_PRINTF_HELPER(3, 4) void error(Limiter* limiter, const char* format, ...) {
        if (isError())
            QEL_FORWARD_PRINTF(EMessageLogInfo::ERROR, limiter);
    }
    QEL_PRINTF_HELPER(3, 4) void warn(Limiter* limiter, const char* format, ...) {
        if (isWarn())
            QEL_FORWARD_PRINTF(EMessageLogInfo::WARN, limiter);
    }
    QEL_PRINTF_HELPER(3, 4) void debug(Limiter* limiter, const char* format, ...) {
        if (isDebug())
            QEL_FORWARD_PRINTF(EMessageLogInfo::DEBUG, limiter);
    }
    QEL_PRINTF_HELPER(3, 4) void verbose(Limiter* limiter, const char* format, ...) {
        if (isVerbose())
            QEL_FORWARD_PRINTF(EMessageLogInfo::VERBOSE, limiter);
    }
    // Assertion reports: FATAL severity through the given limiter.
    QEL_PRINTF_HELPER(3, 4) void report(Limiter* limiter, const char* format, ...) {
        if (isFatal())
            QEL_FORWARD_PRINTF(EMessageLogInfo::FATAL, limiter);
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

    // The record path behind the helpers (level already tested).
    void logf(EMessageLogInfo severity, Limiter* limiter, const char* format, ...)
        __attribute__((format(printf, 4, 5)));
    void logv(EMessageLogInfo severity, Limiter* limiter, const char* format, va_list args)
        __attribute__((format(printf, 4, 0)));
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

#undef QEL_PRINTF_HELPER
#undef QEL_FORWARD_PRINTF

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
