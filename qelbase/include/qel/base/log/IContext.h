#pragma once

#include <stdarg.h>

#include <typeinfo>

#include <boost/shared_ptr.hpp>

#include <qel/base/basics/Export.h>

namespace google::protobuf {
class MessageLite;
}

namespace qel::base::log {

// The object through which code writes log records.
class QEL_EXPORT IContext {
public:
    // Level bits. A record passes when its level shares a bit with the context's mask.
    enum Level {
        DEBUG = 0x01,
        WARN = 0x02,
        ERROR = 0x04,
        FATAL = 0x08,
        VERBOSE = 0x10,
    };

    // Side features of the context mask.
    static constexpr unsigned int MASK_ECHO = 0x100;
    static constexpr unsigned int MASK_REGISTER = 0x400;
    static constexpr unsigned int MASK_CARRIED = 0x800;
    static constexpr unsigned int DEFAULT_MASK = 0xD0F;

    virtual ~IContext();
    virtual void log(Level level, const char* format, ...)
        __attribute__((format(printf, 3, 4))) = 0;
    virtual void log(Level level, const char* format, va_list args) = 0;
    virtual void log(Level level, const google::protobuf::MessageLite& message) = 0;

    static boost::shared_ptr<IContext> create(const std::type_info& type, const char* suffix,
                                              unsigned int mask);
    static boost::shared_ptr<IContext> create(const char* name, const char* suffix,
                                              unsigned int mask);

    // Severity (EMessageLogInfo value) of a level: only the five single bits map to their own.
    static int severityOf(unsigned int level);
    // Echo name of a severity: "NONE", "FATAL", ... or "?".
    static const char* severityName(int severity);
};

}  // namespace qel::base::log
