#pragma once

#include <stdarg.h>

#include <typeinfo>

#include <boost/shared_ptr.hpp>

#include <qel/base/basics/Export.h>
#include <qel/base/log/IContext.h>

// What the C entry points hand out: a heap object holding exactly one context.
struct QEL_EXPORT ContextContainer {
    boost::shared_ptr<qel::base::log::IContext> context;

    void log(qel::base::log::IContext::Level level, const char* format, ...)
        __attribute__((format(printf, 3, 4)));
    void log(qel::base::log::IContext::Level level, const char* format, va_list args);
    // Releases the context and deletes the container; nothing on a null container.
    void dispose();
};

extern "C" {
QEL_EXPORT ContextContainer* qel_logging_create_context_info(const std::type_info* type,
                                                             const char* suffix, unsigned int mask);
QEL_EXPORT ContextContainer* qel_logging_create_context_name(const char* name, const char* suffix,
                                                             unsigned int mask);
}
