#include <qel/base/log/ContextImplementation.h>

#include <stdio.h>

#include <algorithm>
#include <iostream>
#include <vector>

#include <google/protobuf/message_lite.h>
#include <boost/make_shared.hpp>

#include <qel/base/log/GlobalContextLogging.h>
#include <qel/base/log/IContextLogging.h>
#include <qel/base/log/IMessageLogger.h>
#include <qel/base/log/Limiter.h>
#include <qel/base/log/LogBag.h>
#include <qel/base/log/ProcessState.h>
#include "os/Clock.h"
#include "strings/Lookup2.h"
#include "strings/PrintfFormat.h"

#include "log/ContextNaming.h"
#include "log/ProcessStateInternal.h"
#include "log/RegistrySlot.h"
#include "log/Tender.h"

namespace qel::base::log {

namespace {

constexpr uint32_t kReannounceAfterMs = 300000;
constexpr size_t kTextCapacity = 1024;
constexpr size_t kMarkerSpace = 100;

uint32_t monotonicAnnounceClock() {
    return static_cast<uint32_t>(os::clock::monotonicMilliseconds()) + 1U;
}

std::atomic<uint32_t (*)()> s_AnnounceClock{&monotonicAnnounceClock};

std::vector<ContextImplementation*>& pendingContexts() {
    static std::vector<ContextImplementation*> pending;
    return pending;
}

// The strings handed to a message logger are reused per thread, so that a text record does not
// allocate in steady state. A record logged from inside a message logger (re-entry on the same
// thread) falls back to strings of its own.
struct TextSlot {
    std::string text;
    std::string note;
    bool busy = false;
};

thread_local TextSlot t_TextSlot __attribute__((tls_model("initial-exec")));

// The announcement time of a record from the clock reading the record already made, unless a
// test replaced the announcement clock.
uint32_t announceTimeAt(uint64_t nanoseconds) {
    uint32_t (*clock)() = s_AnnounceClock.load(std::memory_order_relaxed);
    if (clock != &monotonicAnnounceClock)
        return clock();
    return static_cast<uint32_t>(nanoseconds / 1000000ULL) + 1U;
}

// The message logger a record goes to: the active one without locking, else (start-up) the
// startup logger, held in `held` for the length of the record.
IMessageLogger* recordLogger(boost::shared_ptr<IMessageLogger>& held) {
    IMessageLogger* logger = LogBag::activeLogger();
    if (logger)
        return logger;
    held = LogBag::GetIMessageLogger(true);
    return held.get();
}

}  // namespace

namespace hot {
std::atomic<IContextLogging*> g_Registry{nullptr};
}  // namespace hot

// --- registry slot ---------------------------------------------------------------------------

void installRegistryLocked(const boost::shared_ptr<IContextLogging>& registry) {
    GetLoggingImplementationSlot() = registry;
    hot::g_Registry.store(registry.get(), std::memory_order_release);
}

void clearRegistryIfInstalled(IContextLogging* registry) {
    if (hot::g_Registry.load() == registry) {
        hot::g_Registry.store(nullptr, std::memory_order_release);
    }
}

std::vector<ContextImplementation*>& pendingContextList() {
    return pendingContexts();
}

// --- construction ----------------------------------------------------------------------------

ContextImplementation::ContextImplementation(const std::type_info& type, const char* suffix,
                                             unsigned int mask)
    : m_Flags(0), m_Queued(false), m_AnnounceTime(0), m_RegisteredGeneration(0) {
    const char* raw = type.name();
    if (*raw == '*')
        ++raw;
    construct(naming::prepareTypeName(raw), suffix, mask);
}

ContextImplementation::ContextImplementation(const char* name, const char* suffix,
                                             unsigned int mask)
    : m_Flags(0), m_Queued(false), m_AnnounceTime(0), m_RegisteredGeneration(0) {
    construct(name ? name : "", suffix, mask);
}

void ContextImplementation::construct(const std::string& baseName, const char* suffix,
                                      unsigned int mask) {
    m_Flags.store(mask & MASK_BITS, std::memory_order_relaxed);
    m_Anchor = boost::make_shared<Anchor>(baseName, baseName.substr(0, 4));
    if (suffix) {
        m_Anchor->m_Name += "::";
        m_Anchor->m_Name += suffix;
    }
    if (state::eagerResolution())
        enqueueOrResolve();
}

void ContextImplementation::enqueueOrResolve() {
    if (state::isShutDown())
        return;
    if (installedRegistry()) {
        ensureResolved();
        return;
    }
    os::ScopedLock lock(GetLogMutex());
    if (installedRegistry()) {
        ensureResolved();
    } else if (!m_Queued) {
        m_Queued = true;
        pendingContexts().push_back(this);
    }
}

ContextImplementation::~ContextImplementation() {
    if (state::isShutDown())
        return;
    if (m_Queued) {
        os::ScopedLock lock(GetLogMutex());
        std::vector<ContextImplementation*>& pending = pendingContexts();
        pending.erase(std::remove(pending.begin(), pending.end(), this), pending.end());
        m_Queued = false;
    }
    const uint32_t flags = m_Flags.load();
    IContextLogging* registry = installedRegistry();
    if ((flags & STATE_DISABLED) == 0 && registry) {
        m_Flags.fetch_or(STATE_RESOLVED);
        registry->removeInstance(this);
    }
}

void ContextImplementation::setMask(unsigned int mask) {
    uint32_t current = m_Flags.load(std::memory_order_relaxed);
    while (!m_Flags.compare_exchange_weak(current, (current & STATE_BITS) | (mask & MASK_BITS))) {
    }
}

// --- registry installation -------------------------------------------------------------------

void ContextImplementation::setLoggingImplementation(boost::shared_ptr<IContextLogging> registry) {
    boost::shared_ptr<IContextLogging> previous;
    {
        os::ScopedLock lock(GetLogMutex());
        previous = GetLoggingImplementationSlot();
        installRegistryLocked(registry);
        // When nobody else holds the built-in registry, it ends here: its contexts are disabled
        // now, as its destructor would, but the object is kept until exit, because a record on
        // another thread may still be inside one of its operations.
        GlobalContextLogging* global = dynamic_cast<GlobalContextLogging*>(previous.get());
        if (global && previous.use_count() == 1) {
            global->disableInstances();
            retireRegistry(previous);
            previous.reset();
        }
    }
    // Any other previous registry may be destroyed here; it may take "LogMutex" itself.
    previous.reset();
}

IContextLogging* ContextImplementation::ensureRegistry() {
    IContextLogging* registry = installedRegistry();
    if (__builtin_expect(registry != nullptr, 1))
        return registry;
    return createRegistry();
}

IContextLogging* ContextImplementation::createRegistry() {
    if (state::isShutDown())
        return nullptr;
    os::ScopedLock lock(GetLogMutex());
    if (!GetLoggingImplementationSlot()) {
        installRegistryLocked(boost::make_shared<GlobalContextLogging>());
    }
    return installedRegistry();
}

uint32_t ContextImplementation::announceClock() {
    return s_AnnounceClock.load()();
}

void ContextImplementation::setAnnounceClockForTesting(uint32_t (*clock)()) {
    s_AnnounceClock.store(clock ? clock : &monotonicAnnounceClock);
}

// --- resolution and announcement -------------------------------------------------------------

uint32_t ContextImplementation::resolveSlow() {
    const uint32_t flags = m_Flags.load(std::memory_order_acquire);
    if ((flags & (STATE_RESOLVING | STATE_RESOLVED)) == 0) {
        resolve();
    } else if ((flags & STATE_RESOLVING) != 0 && !state::isShutDown()) {
        // Another thread is resolving under "LogMutex" (or this one is, recursively).
        os::ScopedLock wait(GetLogMutex());
    }
    return m_Flags.load(std::memory_order_acquire);
}

void ContextImplementation::resolve() {
    if (state::isShutDown())
        return;
    IContextLogging* registry = installedRegistry();
    if (!registry)
        return;
    {
        os::ScopedLock lock(GetLogMutex());
        registry = installedRegistry();
        if (!registry)
            return;
        if ((m_Flags.load() & (STATE_RESOLVING | STATE_RESOLVED)) != 0)
            return;
        m_Flags.fetch_or(STATE_RESOLVING);
        registry->addInstance(this);

        std::string id;
        if (!registry->findContextId(m_Anchor->m_Name, id)) {
            id = naming::contextId(strings::hash(m_Anchor->m_Name, registry->getHashSeed()));
            registry->addContextId(m_Anchor->m_Name, id);
        }
        if (m_Anchor->m_Id != id)
            m_Anchor->m_Id = id;

        unsigned int flags = m_Flags.load();
        registry->matchDefinition(m_Anchor->m_Name, m_By, flags);
        flags = (flags & ~(STATE_RESOLVING | STATE_RESOLVED)) | STATE_RESOLVED;
        m_RegisteredGeneration.store(0, std::memory_order_relaxed);
        m_AnnounceTime.store(0, std::memory_order_relaxed);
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
    if (!installedRegistry())
        return;
    if ((m_Flags.load(std::memory_order_relaxed) & STATE_RESOLVED) == 0)
        return;
    // Lock-free unless an announcement or a registration may be due.
    const uint32_t cached = m_AnnounceTime.load(std::memory_order_relaxed);
    if (cached != 0 &&
        m_RegisteredGeneration.load(std::memory_order_relaxed) == hot::messageLoggerGeneration() &&
        now - cached <= kReannounceAfterMs) {
        return;
    }
    announceLocked();
}

void ContextImplementation::announceLocked() {
    os::ScopedLock lock(GetLogMutex());
    IContextLogging* registry = installedRegistry();
    if (!registry)
        return;
    const uint32_t last = registry->getAnnounceTime(m_Anchor->m_Id);
    ensureResolved();
    const uint32_t generation = hot::messageLoggerGeneration();
    const uint32_t now = announceClock();
    const bool due = last == 0 || now - last > kReannounceAfterMs;
    if (due || m_RegisteredGeneration.load(std::memory_order_relaxed) != generation) {
        const uint32_t flags = m_Flags.load();
        if ((flags & MASK_REGISTER) != 0 && (flags & STATE_DISABLED) == 0) {
            registry->registerContext(m_Anchor, maxLevel(), 1);
        }
        m_RegisteredGeneration.store(generation, std::memory_order_relaxed);
    }
    if (due) {
        const uint32_t flags = m_Flags.load();
        if (registry->announceContext(m_Anchor, static_cast<unsigned short>(flags & 0xFFFF),
                                      m_By.empty() ? nullptr : m_By.c_str())) {
            registry->setAnnounceTime(m_Anchor->m_Id, now);
            m_AnnounceTime.store(now, std::memory_order_relaxed);
        } else {
            m_AnnounceTime.store(0, std::memory_order_relaxed);
        }
    } else {
        m_AnnounceTime.store(last, std::memory_order_relaxed);
    }
}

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

// --- logging ---------------------------------------------------------------------------------

void ContextImplementation::log(Level level, const char* format, ...) {
    va_list args;
    va_start(args, format);
    log(level, format, args);
    va_end(args);
}

void ContextImplementation::log(Level level, const char* format, va_list args) {
    if (!isEnabled(level))
        return;
    IContextLogging* registry = ensureRegistry();
    if (registry)
        registry->logFormatted(this, nullptr, severityOf(level), format, args);
}

void ContextImplementation::log(Level level, const google::protobuf::MessageLite& message) {
    if (!isEnabled(level))
        return;
    IContextLogging* registry = ensureRegistry();
    if (registry)
        registry->logMessage(this, severityOf(level), message);
}

void ContextImplementation::formatAndDeliver(Limiter* limiter, int severity, const char* format,
                                             va_list args) {
    ensureResolved();
    char buffer[kTextCapacity + kMarkerSpace];
    const int n = strings::formatPrintf(buffer, kTextCapacity, format, args);
    if (n <= 0)
        return;
    if (static_cast<size_t>(n) >= kTextCapacity) {
        snprintf(buffer + kTextCapacity - 1, kMarkerSpace, "...size error:%d", n);
    }
    deliverText(buffer, limiter, severity);
}

void ContextImplementation::deliverText(const char* text, Limiter* limiter, int severity) {
    if (limiter) {
        os::ScopedLock lock(state::echoMutex());
        if (limiter->shouldSuppress(text))
            return;
    }

    boost::shared_ptr<IMessageLogger> held;
    IMessageLogger* logger = recordLogger(held);
    // One clock reading serves the record's timestamp and the announcement check.
    const uint64_t now = os::clock::monotonicNanoseconds();
    announceIfDue(announceTimeAt(now));

    if (logger) {
        const DltTender tender = freshTender();
        const unsigned int timestamp = static_cast<unsigned int>(now / 100000ULL);
        TextSlot& slot = t_TextSlot;
        if (!slot.busy) {
            slot.busy = true;
            slot.text.assign(text);
            if (limiter) {
                slot.note = limiter->description();
            } else {
                slot.note.clear();
            }
            logger->LogMessage(m_Anchor, slot.text, slot.note,
                               static_cast<EMessageLogInfo>(severity), timestamp, tender);
            slot.busy = false;
        } else {
            logger->LogMessage(m_Anchor, std::string(text),
                               limiter ? limiter->description() : std::string(),
                               static_cast<EMessageLogInfo>(severity), timestamp, tender);
        }
    }

    if ((hot::outputMask() & MASK_ECHO) != 0 && isEnabled(MASK_ECHO)) {
        echoText(text, limiter, severity);
    }
}

void ContextImplementation::deliverMessage(int severity,
                                           const google::protobuf::MessageLite& message) {
    ensureResolved();
    boost::shared_ptr<IMessageLogger> held;
    IMessageLogger* logger = recordLogger(held);
    if (logger) {
        logger->LogMessage(m_Anchor, static_cast<EMessageLogInfo>(severity), message,
                           freshTender());
    }
    announce(false);
    if ((hot::outputMask() & MASK_ECHO) != 0 && isEnabled(MASK_ECHO)) {
        echoMessage(message);
    }
}

// The name is looked up before the echo mutex is taken: the lookup takes "LogMutex", which is
// never requested while the echo mutex is held.
static std::string echoName(const boost::shared_ptr<Anchor>& anchor) {
    std::string name;
    IContextLogging* registry = installedRegistry();
    if (registry)
        registry->findContextName(anchor->m_Id, name);
    return name;
}

void ContextImplementation::echoText(const char* text, Limiter* limiter, int severity) {
    const std::string name = echoName(m_Anchor);
    const std::string description = limiter ? limiter->description() : std::string();
    os::ScopedLock lock(state::echoMutex());
    std::cout << state::ecuId() << "::" << state::applicationId() << "::" << name
              << "::" << severityName(severity) << " \"" << text << "\"";
    if (limiter)
        std::cout << " " << description;
    std::cout << std::endl;
}

void ContextImplementation::echoMessage(const google::protobuf::MessageLite& message) {
    const std::string name = echoName(m_Anchor);
    os::ScopedLock lock(state::echoMutex());
    std::cout << state::ecuId() << ":" << state::applicationId() << ":" << name << " "
              << message.GetTypeName() << " "
              << "size=" << message.ByteSizeLong() << std::endl;
}

}  // namespace qel::base::log
