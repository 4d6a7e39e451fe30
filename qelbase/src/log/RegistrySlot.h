#pragma once

#include <vector>

#include <boost/shared_ptr.hpp>

namespace qel::base::log {

class ContextImplementation;
class IContextLogging;

// Installs `registry` in the process-wide slot and publishes it to the record path. Caller holds
// "LogMutex".
void installRegistryLocked(const boost::shared_ptr<IContextLogging>& registry);
// Unpublishes `registry` when it is the installed one (its destructor runs).
void clearRegistryIfInstalled(IContextLogging* registry);
// The installed registry without locking; null when none.
IContextLogging* installedRegistry();
// Contexts created before any registry existed. Guarded by "LogMutex".
std::vector<ContextImplementation*>& pendingContextList();

}  // namespace qel::base::log
