/*
 * Hands contexts out through C-linkage factories as heap-allocated containers: each factory wraps
 * a newly created context, log passes records on to it, and dispose ends the container's life.
 * Since dispose deletes the object itself, a container must come from new, be disposed of once and
 * not be touched afterwards.
 */
#include <qel/base/log/ContextContainer.h>

using qel::base::log::ContextContainer;
using qel::base::log::IContext;

extern "C" ContextContainer* qel_logging_create_context_info(const std::type_info* type,
                                                             const char* suffix,
                                                             unsigned int mask) {
    // The reference passed to create needs a real type_info, so a null type yields a null
    // container.
    if (!type)
        return nullptr;
    return new ContextContainer{IContext::create(*type, suffix, mask)};
}

extern "C" ContextContainer* qel_logging_create_context_name(const char* name, const char* suffix,
                                                             unsigned int mask) {
    return new ContextContainer{IContext::create(name, suffix, mask)};
}

namespace qel::base::log {

void ContextContainer::log(IContext::Level level, const char* format, ...) {
    va_list args;
    va_start(args, format);
    log(level, format, args);
    va_end(args);
}

void ContextContainer::log(IContext::Level level, const char* format, va_list args) {
    // A container without a context drops the record silently.
    if (context)
        context->log(level, format, args);
}

void ContextContainer::dispose() {
    // Called on the container itself; a null container is accepted.
    ContextContainer* volatile self = this;
    if (!self)
        return;
    context.reset();
    delete self;
}

}  // namespace qel::base::log
