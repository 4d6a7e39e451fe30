// Contexts: construction, registry installation, resolution and announcement. The record path
// itself (level test to message logger) is in RecordPath.cpp.
#include <qel/base/log/ContextImplementation.h>

#include <boost/make_shared.hpp>

#include <qel/base/log/GlobalContextLogging.h>
#include <qel/base/log/IContextLogging.h>
#include <qel/base/log/ProcessState.h>

#include "log/ContextNaming.h"
#include "log/ControlLevels.h"
#include "log/InstanceList.h"
#include "log/ProcessStateInternal.h"
#include "log/RecordSection.h"
#include "log/TestClocks.h"
#include "os/Clock.h"
#include "strings/Lookup2.h"
#include "strings/Utf8Cut.h"

namespace qel::base::log {

namespace {

// Five minutes: a context is announced again once more than this has passed on the announce clock.
constexpr uint32_t kReannounceAfterMs = 300000;

// The added one turns a clock reading of 0 into 1, since an announce time of 0 stands for "not
// announced". The value wraps after about 49 days, which the unsigned subtractions of the callers
// allow for.
uint32_t monotonicAnnounceClock() {
    return static_cast<uint32_t>(os::clock::monotonicMilliseconds()) + 1U;
}

std::atomic<uint32_t (*)()> s_AnnounceClock{&monotonicAnnounceClock};

InstanceList<ContextImplementation>& pendingContexts() {
    // Never destroyed: contexts of other units are destroyed after this one's statics.
    static InstanceList<ContextImplementation>* const pending =
        new InstanceList<ContextImplementation>;
    return *pending;
}

}  // namespace

void takePendingContexts(std::vector<ContextImplementation*>& out) {
    pendingContexts().appendTo(out);
    pendingContexts().clear();
}

// --- construction ----------------------------------------------------------------------------

ContextImplementation::ContextImplementation(const std::type_info& type, const char* suffix,
                                             unsigned int mask)
    : m_Flags(0), m_Queued(false), m_AnnounceTime(0), m_RegisteredGeneration(0) {
    const char* raw = type.name();
    // Some C++ runtimes mark the names of types local to one unit with a leading '*'. It is not
    // part of the mangled name and would spoil the demangling.
    if (*raw == '*')
        ++raw;
    construct(naming::prepareTypeName(raw), suffix, mask);
}

ContextImplementation::ContextImplementation(const char* name, const char* suffix,
                                             unsigned int mask)
    : m_Flags(0), m_Queued(false), m_AnnounceTime(0), m_RegisteredGeneration(0) {
    construct(name ? name : "", suffix, mask);
}

// Shared by both constructors. The suffix is added before the cut, so the length limit covers the
// full name: "Queue" with "Trace" becomes "Queue::Trace", and a very long base name can lose its
// suffix. The final id is set in resolve().
void ContextImplementation::construct(const std::string& baseName, const char* suffix,
                                      unsigned int mask) {
    // Bits outside MASK_BITS are dropped, so a caller's mask cannot set a state bit and the
    // context starts unresolved.
    m_Flags.store(mask & MASK_BITS, std::memory_order_relaxed);
    m_Anchor = boost::make_shared<Anchor>(baseName, baseName.substr(0, 4));
    if (suffix) {
        m_Anchor->m_Name += "::";
        m_Anchor->m_Name += suffix;
    }
    std::string& name = m_Anchor->m_Name;
    name.resize(strings::utf8CutLength(name.data(), name.size(), MAX_NAME_LENGTH));
    if (state::eagerResolution())
        enqueueOrResolve();
}

void ContextImplementation::enqueueOrResolve() {
    if (state::isShutDown())
        return;
    if (hot::installedRegistry()) {
        ensureResolved();
        return;
    }
    os::ScopedLock lock(GetLogMutex());
    // Asked again under the lock, because a registry may have been installed since the first test.
    // Without this the context could join the pending list after it had been emptied and go on
    // waiting there.
    if (hot::installedRegistry()) {
        ensureResolved();
    } else if (!m_Queued.load(std::memory_order_relaxed)) {
        m_Queued.store(true, std::memory_order_relaxed);
        pendingContexts().add(this);
    }
}

ContextImplementation::~ContextImplementation() {
    if (state::isShutDown())
        return;
    // The pending list, the registries and the control table hold plain pointers to this context.
    // They are cleared under the same mutex that the dumps and control calls hold while they walk
    // the instances.
    os::ScopedLock lock(GetLogMutex());
    if (m_Queued.load(std::memory_order_relaxed)) {
        pendingContexts().remove(this);
        m_Queued.store(false, std::memory_order_relaxed);
    }
    IContextLogging* registry = hot::installedRegistry();
    if ((m_Flags.load() & STATE_DISABLED) == 0 && registry) {
        // Set before the removal, so that a resolve() reached from inside removeInstance() returns
        // at its state test and does not add the dying context again.
        m_Flags.fetch_or(STATE_RESOLVED);
        registry->removeInstance(this);
    }
    // A built-in registry that was replaced but is still held elsewhere knows this context
    // too; it must not keep the pointer.
    GlobalContextLogging::forgetEverywhere(this);
    ControlLevels::forget(this);
}

// Replaces the mask and keeps the state bits. When the exchange fails, current holds the newest
// value and the new word is built from it again, so a state bit set meanwhile by another thread is
// not lost.
void ContextImplementation::setMask(unsigned int mask) {
    uint32_t current = m_Flags.load(std::memory_order_relaxed);
    while (!m_Flags.compare_exchange_weak(current, (current & STATE_BITS) | (mask & MASK_BITS))) {
    }
}

// --- registry installation -------------------------------------------------------------------

void ContextImplementation::setLoggingImplementation(boost::shared_ptr<IContextLogging> registry) {
    // Declared outside the block so that the old registry outlives the lock and is handed on only
    // after LogMutex is free.
    boost::shared_ptr<IContextLogging> previous;
    {
        os::ScopedLock lock(GetLogMutex());
        previous = installRegistryLocked(std::move(registry));
        // When nobody else holds the built-in registry, it ends here: its contexts fall silent
        // now, as its destructor would make them.
        GlobalContextLogging* global = dynamic_cast<GlobalContextLogging*>(previous.get());
        if (global && previous.use_count() == 1)
            global->disableInstances();
    }
    // Records on other threads may still be inside the previous registry; it is released once
    // they have ended. Its destructor may take LogMutex itself.
    if (previous)
        retireAfterRecords(std::move(previous));
}

IContextLogging* ContextImplementation::ensureRegistry() {
    IContextLogging* registry = hot::installedRegistry();
    if (__builtin_expect(registry != nullptr, 1))
        return registry;
    return createRegistry();
}

IContextLogging* ContextImplementation::createRegistry() {
    if (state::isShutDown())
        return nullptr;
    os::ScopedLock lock(GetLogMutex());
    // Tested again under the lock: of two threads that arrive together, the second finds the first
    // one's registry and leaves it in place. When shutdown came first, the result is null and
    // callers have to cope with that.
    if (!hot::installedRegistry() && !state::isShutDown())
        installRegistryLocked(boost::make_shared<GlobalContextLogging>());
    return hot::installedRegistry();
}

uint32_t ContextImplementation::announceClock() {
    return s_AnnounceClock.load()();
}

void testclocks::setAnnounceClock(uint32_t (*clock)()) {
    s_AnnounceClock.store(clock ? clock : &monotonicAnnounceClock);
}

// Derives the announce time from a time the caller already has, which saves a clock read; 2500000
// ns gives 2 ms plus one, 3. A replaced clock takes precedence and the argument is then ignored.
uint32_t ContextImplementation::announceTimeAt(uint64_t nanoseconds) {
    uint32_t (*clock)() = s_AnnounceClock.load(std::memory_order_relaxed);
    if (clock != &monotonicAnnounceClock)
        return clock();
    return static_cast<uint32_t>(nanoseconds / 1000000ULL) + 1U;
}

// --- resolution and announcement -------------------------------------------------------------

uint32_t ContextImplementation::resolveSlow() {
    // Brings the context to its resolved state if possible and returns the flags afterwards. A
    // thread that finds a resolution under way waits by taking LogMutex; as it may be the
    // resolving thread itself, the mutex has to be recursive. Without a registry or after shutdown
    // the flags can still lack STATE_RESOLVED.
    const uint32_t flags = m_Flags.load(std::memory_order_acquire);
    if ((flags & (STATE_RESOLVING | STATE_RESOLVED)) == 0) {
        resolve();
    } else if ((flags & STATE_RESOLVING) != 0 && !state::isShutDown()) {
        // Another thread is resolving under LogMutex (or this one is, recursively).
        os::ScopedLock wait(GetLogMutex());
    }
    return m_Flags.load(std::memory_order_acquire);
}

void ContextImplementation::resolve() {
    if (state::isShutDown() || !hot::installedRegistry())
        return;
    {
        os::ScopedLock lock(GetLogMutex());
        IContextLogging* registry = hot::installedRegistry();
        if (!registry)
            return;
        // Repeated under the lock, since another thread may have resolved the context in the
        // meantime. STATE_RESOLVING also ends a nested call on this thread, should one of the
        // registry calls below log through this same context.
        if ((m_Flags.load() & (STATE_RESOLVING | STATE_RESOLVED)) != 0)
            return;
        m_Flags.fetch_or(STATE_RESOLVING);
        registry->addInstance(this);

        std::string id;
        // An id the registry already knows for the name is reused; otherwise one is hashed from
        // name and seed and stored. Contexts with equal names therefore share an id.
        if (!registry->findContextId(m_Anchor->m_Name, id)) {
            id = naming::contextId(strings::hash(m_Anchor->m_Name, registry->getHashSeed()));
            registry->addContextId(m_Anchor->m_Name, id);
        }
        if (m_Anchor->m_Id != id)
            m_Anchor->m_Id = id;

        unsigned int flags = m_Flags.load();
        // The definition is matched first and the control level laid over its result, so a level
        // set for the id wins, while the definition's own level bits are kept for a later return.
        const bool defined = registry->matchDefinition(m_Anchor->m_Name, m_By, flags);
        flags = ControlLevels::atResolution(*this, defined, flags);
        flags = (flags & ~(STATE_RESOLVING | STATE_RESOLVED)) | STATE_RESOLVED;
        m_RegisteredGeneration.store(0, std::memory_order_relaxed);
        // A zero time sends the next announceIfDue() down the locked path, so that a context
        // resolved anew is also considered for announcement anew.
        m_AnnounceTime.store(0, std::memory_order_relaxed);
        // Publishes the id and m_By written above: a thread that reads STATE_RESOLVED with acquire
        // order, as resolveSlow() does, sees both complete. The store has to stay last.
        m_Flags.store(flags, std::memory_order_release);
    }
    if (state::eagerResolution())
        announce(true);
}

void ContextImplementation::announce(bool force) {
    if (force) {
        announceLocked();
    } else {
        announceIfDue(announceClock());
    }
}

void ContextImplementation::announceIfDue(uint32_t now) {
    if (!hot::installedRegistry())
        return;
    if ((m_Flags.load(std::memory_order_relaxed) & STATE_RESOLVED) == 0)
        return;
    // Lock-free unless an announcement or a registration may be due.
    const uint32_t cached = m_AnnounceTime.load(std::memory_order_relaxed);
    // Announced at 1000, the context returns here up to 301000 and goes on from 301001. A new
    // message logger generation ends the shortcut at once, as the context has to be registered
    // there too.
    if (cached != 0 &&
        m_RegisteredGeneration.load(std::memory_order_relaxed) == hot::messageLoggerGeneration() &&
        now - cached <= kReannounceAfterMs) {
        return;
    }
    announceLocked();
}

void ContextImplementation::announceLocked() {
    os::ScopedLock lock(GetLogMutex());
    IContextLogging* registry = hot::installedRegistry();
    if (!registry)
        return;
    const uint32_t last = registry->getAnnounceTime(m_Anchor->m_Id);
    ensureResolved();
    const uint32_t generation = hot::messageLoggerGeneration();
    const uint32_t now = announceClock();
    // The registry keeps the time per id, so one context announces for all that share the id; the
    // others only copy the time at the end.
    const bool due = last == 0 || now - last > kReannounceAfterMs;
    if (due || m_RegisteredGeneration.load(std::memory_order_relaxed) != generation) {
        const uint32_t flags = m_Flags.load();
        if ((flags & MASK_REGISTER) != 0 && (flags & STATE_DISABLED) == 0) {
            registry->registerContext(m_Anchor, maxLevel(), 1);
        }
        // Stored even when nothing was registered. Otherwise a context without MASK_REGISTER would
        // never match the generation and would take the lock on every check.
        m_RegisteredGeneration.store(generation, std::memory_order_relaxed);
    }
    if (due) {
        const uint32_t flags = m_Flags.load();
        if (registry->announceContext(m_Anchor, static_cast<unsigned short>(flags & 0xFFFF),
                                      m_By.empty() ? nullptr : m_By.c_str())) {
            registry->setAnnounceTime(m_Anchor->m_Id, now);
            m_AnnounceTime.store(now, std::memory_order_relaxed);
        } else {
            // A refused announcement leaves the time at zero, so the next check tries again
            // without waiting five minutes.
            m_AnnounceTime.store(0, std::memory_order_relaxed);
        }
    } else {
        m_AnnounceTime.store(last, std::memory_order_relaxed);
    }
}

// Asks from the most detailed level down, so the first enabled one decides. The numbers are those
// of ControlLevels; 4 is not among the results because it has no bit of its own.
int ContextImplementation::maxLevel() {
    if (isEnabled(VERBOSE))
        return 6;
    if (isEnabled(DEBUG))
        return 5;
    if (isEnabled(WARN))
        return 3;
    if (isEnabled(ERROR))
        return 2;
    if (isEnabled(FATAL))
        return 1;
    return 6;
}

}  // namespace qel::base::log
