#pragma once

#include <atomic>
#include <vector>

#include <boost/shared_ptr.hpp>

namespace qel::base::log {

class ContextImplementation;
class IContextLogging;

namespace hot {
// The installed registry as the record path sees it: one atomic load, no lock, no reference
// count. The owning shared_ptr is the slot of the process-wide object, changed only under
// "LogMutex".
extern std::atomic<IContextLogging*> g_Registry __attribute__((visibility("hidden")));
}  // namespace hot

// Installs `registry` in the process-wide slot and publishes it to the record path. Caller holds
// "LogMutex".
void installRegistryLocked(const boost::shared_ptr<IContextLogging>& registry);
// Unpublishes `registry` when it is the installed one (its destructor runs).
void clearRegistryIfInstalled(IContextLogging* registry);
// The installed registry without locking; null when none.
inline IContextLogging* installedRegistry() {
    return hot::g_Registry.load(std::memory_order_acquire);
}
// Contexts created before any registry existed. Guarded by "LogMutex".
std::vector<ContextImplementation*>& pendingContextList();

}  // namespace qel::base::log
