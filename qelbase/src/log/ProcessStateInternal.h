#pragma once

#include <atomic>

#include <boost/shared_ptr.hpp>

#include <qel/base/log/ProcessState.h>

namespace qel::base::log {

class IContextLogging;
class IMessageLogger;

// The process-wide values the record path reads on every record, visible inside the library
// only so that reading them is a load, not a call through the PLT.
namespace hot {
extern std::atomic<unsigned int> g_OutputMask __attribute__((visibility("hidden")));
extern std::atomic<unsigned int> g_ProcessId __attribute__((visibility("hidden")));
extern std::atomic<unsigned int> g_Generation __attribute__((visibility("hidden")));

inline unsigned int outputMask() {
    return g_OutputMask.load(std::memory_order_relaxed);
}
inline unsigned int processId() {
    const unsigned int pid = g_ProcessId.load(std::memory_order_relaxed);
    return pid != 0 ? pid : state::processId();
}
inline unsigned int messageLoggerGeneration() {
    return g_Generation.load(std::memory_order_acquire);
}
}  // namespace hot

// A new message logger (startup or real) makes every context register once more.
void bumpMessageLoggerGeneration();
// Keeps a replaced message logger alive until exit: a record on another thread may still be
// inside it.
void retireMessageLogger(const boost::shared_ptr<IMessageLogger>& logger);
// The same for a removed built-in registry whose contexts were disabled already.
void retireRegistry(const boost::shared_ptr<IContextLogging>& registry);

}  // namespace qel::base::log
