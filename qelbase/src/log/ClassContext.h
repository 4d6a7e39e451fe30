#pragma once

#include <typeinfo>

#include <qel/base/log/Context.h>

namespace qel::base::log {

// The context through which a class of the library logs its own records: made from the class's
// type on first use, so that it exists during the static initialisation of other units, and
// never destroyed, so that a thread still logging while the process exits finds it intact.
//
//     classContext<LogContentQueue>().debug("Queue saved:%u lost:%u", saved, lost);
//
// A class with a second role names it with a tag type that holds the suffix and the mask:
//
//     struct TraceRole { static constexpr const char* kSuffix = "Trace";
//                        static constexpr unsigned int kMask = 0xD08; };
//     classContext<KPIMonitor, TraceRole>().debug(...);
template <typename Class>
Context& classContext() {
    static Context* const context = new ContextStandard(typeid(Class), nullptr);
    return *context;
}

template <typename Class, typename Role>
Context& classContext() {
    static Context* const context = new ContextStandard(typeid(Class), Role::kSuffix, Role::kMask);
    return *context;
}

}  // namespace qel::base::log
