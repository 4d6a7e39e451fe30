/*
 * Keeps the process-wide books of logging: which context name has which id, which name patterns
 * set which flags, and which contexts currently exist. Contexts add and remove themselves through
 * the instance list, and applyDefinitions runs the stored patterns over that list to rewrite their
 * flags. Log calls go back to the context they came with, while registration and announcement go
 * on to the current message logger. The tables, and the list of live registries shared by all
 * objects of this class, are guarded by the one log mutex, which must be recursive because some
 * methods call others while holding it.
 */
#include <qel/base/log/GlobalContextLogging.h>

#include <algorithm>

#include <boost/regex.hpp>

#include <qel/base/log/Context.h>
#include <qel/base/log/ContextImplementation.h>
#include <qel/base/log/IMessageLogger.h>
#include <qel/base/log/LogBag.h>
#include <qel/base/log/ProcessState.h>

#include "log/Tender.h"

#include "log/ClassContext.h"
#include "log/InstanceList.h"
#include "log/ProcessStateInternal.h"

namespace qel::base::log {

namespace {

// The collision context: written through on the first id collision only.
struct CollisionRole {
    static constexpr const char* kSuffix = "EXT";
    static constexpr unsigned int kMask = 0xD0E;
};

// Every built-in registry that exists, installed or not. Guarded by LogMutex; never destroyed,
// since registries may outlive this unit's statics.
std::vector<GlobalContextLogging*>& liveRegistries() {
    static std::vector<GlobalContextLogging*>* const registries =
        new std::vector<GlobalContextLogging*>;
    return *registries;
}

}  // namespace

IContextLogging::~IContextLogging() = default;

GlobalContextLogging::GlobalContextLogging()
    : m_Instances(new InstanceList<ContextImplementation>) {
    os::ScopedLock lock(GetLogMutex());
    liveRegistries().push_back(this);
}

// After shutdown nothing is touched, not even the mutex. Otherwise the contexts are disabled
// first, under a lock of disableInstances' own, and the registry then leaves the live list, so
// forgetEverywhere cannot reach a dead object.
GlobalContextLogging::~GlobalContextLogging() {
    if (state::isShutDown())
        return;
    disableInstances();
    os::ScopedLock lock(GetLogMutex());
    std::vector<GlobalContextLogging*>& live = liveRegistries();
    live.erase(std::remove(live.begin(), live.end(), this), live.end());
}

void GlobalContextLogging::disableInstances() {
    os::ScopedLock lock(GetLogMutex());
    m_Instances->forEach([](ContextImplementation* context) {
        // Sets the one bit and leaves the context's other flags as they are.
        context->m_Flags.fetch_or(ContextImplementation::STATE_DISABLED);
    });
    // Contexts destroyed from now on find this registry no longer installed and leave it alone.
    m_Instances->clear();
    clearRegistryIfInstalled(this);
}

// Takes no lock itself: the caller must hold the log mutex, which guards both the live list and
// the instance lists. Going through every live registry also reaches a list the context joined
// while another registry was installed.
void GlobalContextLogging::forgetEverywhere(ContextImplementation* context) {
    for (GlobalContextLogging* registry : liveRegistries())
        registry->m_Instances->remove(context);
}

void GlobalContextLogging::registerContext(boost::shared_ptr<Anchor> anchor, int level,
                                           int enabled) {
    if ((state::outputMask() & IContext::MASK_REGISTER) == 0)
        return;
    boost::shared_ptr<IMessageLogger> logger = LogBag::GetIMessageLogger(false);
    if (logger)
        logger->RegisterContext(anchor, level, enabled);
}

// Returns false both when there is no logger and when the logger could not take the announcement,
// so a caller may treat either as not yet announced. A null definition is passed on as an empty
// string.
bool GlobalContextLogging::announceContext(boost::shared_ptr<Anchor> anchor, unsigned short mask,
                                           const char* by) {
    boost::shared_ptr<IMessageLogger> logger = LogBag::GetIMessageLogger(false);
    if (!logger)
        return false;
    return logger->LogContext(anchor, mask, by ? by : "",
                              static_cast<unsigned int>(Context::timestamp()), freshTender());
}

unsigned int GlobalContextLogging::getHashSeed() {
    return state::hashSeed();
}

void GlobalContextLogging::logFormatted(ContextImplementation* context, Limiter* limiter,
                                        int severity, const char* format, va_list args) {
    context->formatAndDeliver(limiter, severity, format, args);
}

void GlobalContextLogging::logText(ContextImplementation* context, const char* text,
                                   Limiter* limiter, int severity) {
    context->deliverText(text, limiter, severity);
}

void GlobalContextLogging::logMessage(ContextImplementation* context, int severity,
                                      const google::protobuf::MessageLite& message) {
    context->deliverMessage(severity, message);
}

void GlobalContextLogging::addContextId(const std::string& name, const std::string& id) {
    os::ScopedLock lock(GetLogMutex());
    // Inserting leaves an earlier entry alone: a name that already has an id keeps it.
    m_ContextIds.insert(std::make_pair(name, id));
    auto existing = m_ContextNames.find(id);
    if (existing == m_ContextNames.end()) {
        // The first name to claim an id owns it, with announce time 0 until setAnnounceTime
        // changes it.
        m_ContextNames.insert(std::make_pair(id, std::make_pair(name, 0U)));
    } else if (existing->second.first != name) {
        // Both names keep the shared id, but the way back stays with the first. If "A" holds "X1"
        // and "B" is added with "X1", findContextId gives "X1" for both and findContextName("X1")
        // still gives "A". Adding "A" again with the same id is no collision.
        classContext<GlobalContextLogging, CollisionRole>().error(
            "Context hash already exist. Try add '%s', busy by '%s'. Same hash value created '%s'.",
            name.c_str(), existing->second.first.c_str(), id.c_str());
    }
}

bool GlobalContextLogging::findContextId(const std::string& name, std::string& id) {
    os::ScopedLock lock(GetLogMutex());
    auto it = m_ContextIds.find(name);
    if (it == m_ContextIds.end())
        return false;
    id = it->second;
    return true;
}

bool GlobalContextLogging::findContextName(const std::string& id, std::string& name) {
    os::ScopedLock lock(GetLogMutex());
    auto it = m_ContextNames.find(id);
    if (it == m_ContextNames.end())
        return false;
    name = it->second.first;
    return true;
}

void GlobalContextLogging::getContextIds(std::vector<std::pair<std::string, std::string> >& out) {
    os::ScopedLock lock(GetLogMutex());
    // Sorts the appended part alone, so entries the caller already had keep their places: with two
    // of them, sorting starts at index 2.
    const size_t first = out.size();
    out.insert(out.end(), m_ContextIds.begin(), m_ContextIds.end());
    std::sort(out.begin() + static_cast<std::ptrdiff_t>(first), out.end());
}

// An unknown id and one never announced both give 0.
unsigned int GlobalContextLogging::getAnnounceTime(const std::string& id) {
    os::ScopedLock lock(GetLogMutex());
    auto it = m_ContextNames.find(id);
    return it == m_ContextNames.end() ? 0U : it->second.second;
}

// An id that no name has claimed is ignored rather than added.
void GlobalContextLogging::setAnnounceTime(const std::string& id, unsigned int time) {
    os::ScopedLock lock(GetLogMutex());
    auto it = m_ContextNames.find(id);
    if (it != m_ContextNames.end())
        it->second.second = time;
}

// A known pattern gets its new mask in place and keeps its position. The position matters, since
// matchDefinition lets later entries override earlier ones.
void GlobalContextLogging::setDefinition(const std::string& pattern, unsigned int mask) {
    os::ScopedLock lock(GetLogMutex());
    for (auto& definition : m_Definitions) {
        if (definition.first == pattern) {
            definition.second = mask;
            return;
        }
    }
    m_Definitions.emplace_back(pattern, mask);
}

// Without a match, by and flags keep what the caller put in them.
bool GlobalContextLogging::matchDefinition(const std::string& name, std::string& by,
                                           unsigned int& flags) {
    os::ScopedLock lock(GetLogMutex());
    bool matched = false;
    for (const auto& definition : m_Definitions) {
        try {
            const boost::regex pattern(definition.first);
            // The pattern must cover the whole name, not just a part of it. The loop goes on after
            // a match, so the last one wins: with "Net.*" at mask 1 followed by "NetIo" at mask 2,
            // the name "NetIo" ends with flags 2 and by "NetIo".
            if (boost::regex_match(name, pattern)) {
                by = definition.first;
                flags = definition.second;
                matched = true;
            }
        } catch (const std::exception&) {
            // A pattern that is not a valid regular expression never matches.
        }
    }
    return matched;
}

void GlobalContextLogging::clearDefinitions() {
    os::ScopedLock lock(GetLogMutex());
    m_Definitions.clear();
}

void GlobalContextLogging::getDefinitions(std::vector<std::pair<std::string, unsigned int> >& out) {
    os::ScopedLock lock(GetLogMutex());
    out.insert(out.end(), m_Definitions.begin(), m_Definitions.end());
}

void GlobalContextLogging::addInstance(ContextImplementation* context) {
    os::ScopedLock lock(GetLogMutex());
    m_Instances->add(context);
}

// Needs no lock after shutdown because it then leaves the list alone.
void GlobalContextLogging::removeInstance(ContextImplementation* context) {
    if (state::isShutDown())
        return;
    os::Mutex& mutex = GetLogMutex();
    // A destroyed context must never stay in the table: after the bounded wait, wait on.
    if (!mutex.timedLock(9999))
        mutex.lock();
    m_Instances->remove(context);
    mutex.unlock();
}

void GlobalContextLogging::applyDefinitions() {
    os::ScopedLock lock(GetLogMutex());
    m_Instances->forEach([this](ContextImplementation* context) {
        unsigned int flags = context->m_Flags.load();
        // Locks the log mutex a second time on this thread. A match replaces the whole flag word
        // with the definition's mask instead of merging bits, and m_By records the pattern
        // responsible; a context without a match is left unchanged.
        if (matchDefinition(context->m_Anchor->m_Name, context->m_By, flags)) {
            context->m_Flags.store(flags, std::memory_order_release);
        }
    });
}

// Appends plain pointers without ownership; the lock covers the copying and is released on return.
void GlobalContextLogging::getInstances(std::vector<ContextImplementation*>& out) {
    os::ScopedLock lock(GetLogMutex());
    m_Instances->appendTo(out);
}

}  // namespace qel::base::log
