#pragma once

#include <atomic>
#include <vector>

#include <boost/shared_ptr.hpp>

#include <qel/base/log/ProcessState.h>

// The process-wide logging state and the one rule for it.
//
// value                  changed by                                 under      record path reads
// ---------------------  -----------------------------------------  ---------  ------------------
// installed registry     setLoggingImplementation; the first        LogMutex   installedRegistry()
//                        record or the logger (ensureRegistry)
// message logger         LogBag::setIMessageLogger; the             LogMutex   publishedMessage-
//                        application through GetMessageLogger                  Logger()
// startup logger         LogBag::GetIMessageLogger, once            LogMutex   (under LogMutex)
// identity (ECU and      LoggerImplementation's constructor         LogMutex   state::ecuId(),
// application id)                                                              applicationId()
// output mask, container LoggerImplementation, contextInit,         atomics    relaxed loads
// size, eager resolution start-up code
// and hash seed
// pending contexts       contexts, contextInit                      LogMutex   never
//
// (installedRegistry and publishedMessageLogger are in namespace hot below.)
//
// The record path takes no lock: it reads raw pointers that are published with a release store
// and are valid only inside a RecordSection (log/RecordSection.h) or while LogMutex is held. A
// replaced registry, message logger, identity, stream or queue is therefore never destroyed on
// the spot: it is unpublished under LogMutex and, after LogMutex is released, handed to
// retireAfterRecords(), which destroys it once no record that may have read it is running.
//
// The exported message-logger slot (GetMessageLogger()) is the truth: the record path checks the
// published mirror against the slot on every record and takes the slow path under LogMutex when
// they differ, so an application that assigns or empties the slot (holding LogMutex, as the
// slot's contract says) redirects the very next record, and the object it dropped stays alive
// through the mirror's own reference until no record uses it.
//
// At exit the process-wide object sets the shut-down flag, unpublishes everything and waits for
// the records in flight before its members are destroyed; records that start later are dropped.

namespace qel::base::log {

class ContextImplementation;
class IContextLogging;
class IMessageLogger;

namespace hot {

extern std::atomic<unsigned int> g_OutputMask __attribute__((visibility("hidden")));
extern std::atomic<unsigned int> g_ProcessId __attribute__((visibility("hidden")));
extern std::atomic<unsigned int> g_Generation __attribute__((visibility("hidden")));
extern std::atomic<IContextLogging*> g_Registry __attribute__((visibility("hidden")));
extern std::atomic<IMessageLogger*> g_MessageLogger __attribute__((visibility("hidden")));
extern std::atomic<const boost::shared_ptr<IMessageLogger>*> g_MessageLoggerSlot
    __attribute__((visibility("hidden")));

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
// The installed registry; null when none (or after shut-down).
inline IContextLogging* installedRegistry() {
    return g_Registry.load(std::memory_order_acquire);
}

// The pointer the exported slot holds now, read without its lock. boost::shared_ptr keeps the
// object pointer as its first member; the slot's writers hold LogMutex, and a stale read only
// sends the record down the slow path, which takes LogMutex and looks again.
inline IMessageLogger* slotPointer() {
    static_assert(sizeof(boost::shared_ptr<IMessageLogger>) == 2 * sizeof(void*),
                  "boost::shared_ptr is an object pointer and a count pointer");
    const boost::shared_ptr<IMessageLogger>* slot =
        g_MessageLoggerSlot.load(std::memory_order_acquire);
    if (slot == nullptr)
        return nullptr;
    return __atomic_load_n(reinterpret_cast<IMessageLogger* const*>(slot), __ATOMIC_RELAXED);
}

// The active message logger when the slot still holds the published one; null sends the record
// to the slow path (no logger yet, start-up, or the slot changed).
inline IMessageLogger* publishedMessageLogger() {
    IMessageLogger* logger = g_MessageLogger.load(std::memory_order_acquire);
    if (__builtin_expect(logger != nullptr && logger == slotPointer(), 1))
        return logger;
    return nullptr;
}

}  // namespace hot

// --- writers; the caller holds LogMutex ---------------------------------------------------------

// The installed registry's owning slot.
boost::shared_ptr<IContextLogging>& GetLoggingImplementationSlot();
// Installs `registry` (null removes) and returns the previous one, to be retired by the caller
// after releasing LogMutex.
boost::shared_ptr<IContextLogging> installRegistryLocked(
    boost::shared_ptr<IContextLogging> registry);
// Unpublishes `registry` when it is the installed one (its destructor runs).
void clearRegistryIfInstalled(IContextLogging* registry);
// Publishes what the message-logger slot holds now. The object the record path saw before comes
// back (empty when nothing changed), to be retired after LogMutex is released.
boost::shared_ptr<IMessageLogger> publishMessageLoggerLocked();
// A new message logger (startup or real) makes every context register once more.
void bumpMessageLoggerGeneration();
// Contexts created before any registry existed. Guarded by LogMutex.
std::vector<ContextImplementation*>& pendingContextList();

// Hands a replaced object to retireAfterRecords(); for callers that must not include
// RecordSection.h into a public header.
void retireReplaced(boost::shared_ptr<void> object);

}  // namespace qel::base::log
