#pragma once

#include <stdarg.h>

#include <typeinfo>

#include <boost/shared_ptr.hpp>

#include <qel/base/basics/Export.h>
#include <qel/base/log/IContext.h>

namespace qel::base::log {

// What the C entry points hand out: a heap object holding exactly one context.
struct QEL_EXPORT ContextContainer {
    boost::shared_ptr<IContext> context;

    void log(IContext::Level level, const char* format, ...) __attribute__((format(printf, 3, 4)));
    void log(IContext::Level level, const char* format, va_list args);
    // Releases the context and deletes the container; nothing on a null container.
    void dispose();
};

}  // namespace qel::base::log

// Unmangled names, so that code built by other toolchains can find them.
extern "C" {
QEL_EXPORT qel::base::log::ContextContainer* qel_logging_create_context_info(
    const std::type_info* type, const char* suffix, unsigned int mask);
QEL_EXPORT qel::base::log::ContextContainer* qel_logging_create_context_name(const char* name,
                                                                             const char* suffix,
                                                                             unsigned int mask);
}
