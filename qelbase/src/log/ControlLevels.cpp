/*
 * Lays log levels set at run time over the level bits that contexts have of their own, and can
 * take them off again. One table under LogMutex holds a level per context id, a default, and the
 * bits each controlled context had before. wantedLevel() picks the level that counts and applied()
 * swaps the bits, saving or restoring the context's own. Resolution passes through atResolution(),
 * so contexts resolved later follow as well, and a context must be passed to forget() before it
 * dies, because the table is keyed by its address.
 */
#include "log/ControlLevels.h"

#include <unordered_map>
#include <unordered_set>

#include <qel/base/log/ContextImplementation.h>
#include <qel/base/log/IContextLogging.h>
#include <qel/base/log/ProcessState.h>

#include "log/ProcessStateInternal.h"

namespace qel::base::log {

namespace {

constexpr int kNone = ControlLevels::kDefault;

// Guarded by LogMutex; never destroyed, since contexts of other units outlive this unit's
// statics.
struct State {
    // Level set for a context id.
    std::unordered_map<std::string, int> levels;
    // The control default; kNone when none was set.
    int defaultLevel = kNone;
    // The level bits a controlled context had of its own (its constructor's or a definition's).
    std::unordered_map<ContextImplementation*, uint32_t> ownBits;
    // The text given to the latest reset().
    std::string description;
    // Names, not ids, of contexts that follow no control level.
    std::unordered_set<std::string> keepOwn;
    // Something was set since the last reset: resolution and destruction have work here.
    bool active = false;
};

State& table() {
    static State* const s = new State;
    return *s;
}

// An empty pattern matches every id, and a '*' at the end makes the rest a prefix: "AB*" matches
// "ABCD" but not "A". Elsewhere a '*' is an ordinary character.
bool matches(const std::string& id, const std::string& pattern) {
    if (pattern.empty())
        return true;
    if (pattern.back() == '*')
        return id.compare(0, pattern.size() - 1, pattern, 0, pattern.size() - 1) == 0;
    return id == pattern;
}

// The control level that `context` follows now, or kNone.
int wantedLevel(const State& s, const ContextImplementation& context) {
    // The order of the tests is the precedence: an exempt name follows nothing, then a level set
    // for the id counts, then the default. The default passes over a context that a definition
    // matched, whereas a level for its id does not.
    if (s.keepOwn.count(context.getAnchor()->m_Name) != 0)
        return kNone;
    auto it = s.levels.find(context.getAnchor()->m_Id);
    if (it != s.levels.end())
        return it->second;
    if (s.defaultLevel != kNone && context.definedBy().empty())
        return s.defaultLevel;
    return kNone;
}

// `flags` with the level bits of the control level the context follows, or with its own bits
// back when it follows none any more.
uint32_t applied(State& s, ContextImplementation& context, uint32_t flags) {
    const int level = wantedLevel(s, context);
    auto own = s.ownBits.find(&context);
    if (level == kNone) {
        if (own == s.ownBits.end())
            return flags;
        flags = (flags & ~ControlLevels::kLevelBits) | own->second;
        // Erased once restored, so that the next control level saves the bits the context has by
        // then.
        s.ownBits.erase(own);
        return flags;
    }
    // Saved only on the first change. A context with own level 3 that is set to 6 and then to 5
    // still goes back to 3; saving again would record the control bits as its own.
    if (own == s.ownBits.end())
        s.ownBits.emplace(&context, flags & ControlLevels::kLevelBits);
    return (flags & ~ControlLevels::kLevelBits) | ControlLevels::levelBits(level);
}

void applyNow(State& s, ContextImplementation& context) {
    const uint32_t flags = context.flags();
    // Called even if the flags turn out equal, because applied() also saves or drops the context's
    // own bits.
    const uint32_t wanted = applied(s, context, flags);
    if (wanted != flags)
        context.setMask(wanted & ContextImplementation::MASK_BITS);
}

// The level a context logs at, as the control answers report it: the control level itself when
// the context follows one (INFO has no bit of its own and would read as WARN).
int reportedLevel(const State& s, const ContextImplementation& context) {
    const uint32_t bits = context.flags() & ControlLevels::kLevelBits;
    const int level = wantedLevel(s, context);
    // The control level is reported only while the context really has its bits; if its mask was
    // changed since, the answer comes from the actual bits.
    if (level != kNone && ControlLevels::levelBits(level) == bits)
        return level;
    return ControlLevels::levelOf(bits);
}

std::vector<ContextImplementation*> instances() {
    std::vector<ContextImplementation*> out;
    if (IContextLogging* registry = hot::installedRegistry())
        registry->getInstances(out);
    return out;
}

}  // namespace

// Levels are cumulative: 2 gives FATAL and ERROR, 4 gives the same bits as 3, and 0 or less gives
// none.
uint32_t ControlLevels::levelBits(int level) {
    uint32_t bits = 0;
    if (level >= 1)
        bits |= IContext::FATAL;
    if (level >= 2)
        bits |= IContext::ERROR;
    if (level >= 3)
        bits |= IContext::WARN;
    if (level >= 5)
        bits |= IContext::DEBUG;
    if (level >= 6)
        bits |= IContext::VERBOSE;
    return bits;
}

// The most detailed bit decides and the ones below it are not checked. Level 4 does not survive
// the way through levelBits() and back: it returns as 3.
int ControlLevels::levelOf(uint32_t bits) {
    if (bits & IContext::VERBOSE)
        return 6;
    if (bits & IContext::DEBUG)
        return 5;
    if (bits & IContext::WARN)
        return 3;
    if (bits & IContext::ERROR)
        return 2;
    if (bits & IContext::FATAL)
        return 1;
    return 0;
}

std::vector<ControlLevels::Context> ControlLevels::contexts() {
    std::vector<Context> out;
    if (state::isShutDown())
        return out;
    os::ScopedLock lock(GetLogMutex());
    const State& s = table();
    std::unordered_set<std::string> seen;
    for (ContextImplementation* context : instances()) {
        const Anchor& anchor = *context->getAnchor();
        // Contexts that share an id are listed once, with the name and level of the first.
        if (seen.insert(anchor.m_Id).second)
            out.push_back({anchor.m_Id, anchor.m_Name, reportedLevel(s, *context)});
    }
    return out;
}

// Returns the contexts concerned, one entry per id; the list is empty for a level out of range,
// after shutdown or when nothing matches. kDefault removes the level of an id, after which the
// control default or the context's own bits count again.
std::vector<ControlLevels::Context> ControlLevels::setLevel(const std::string& pattern, int level) {
    std::vector<Context> out;
    if (level < kDefault || level > kVerbose || state::isShutDown())
        return out;
    os::ScopedLock lock(GetLogMutex());
    State& s = table();
    const std::vector<ContextImplementation*> all = instances();
    std::unordered_set<std::string> ids;
    for (ContextImplementation* context : all) {
        const Anchor& anchor = *context->getAnchor();
        if (matches(anchor.m_Id, pattern) && s.keepOwn.count(anchor.m_Name) == 0)
            ids.insert(anchor.m_Id);
    }
    // Without a match the table stays as it was, and is not marked active.
    if (ids.empty())
        return out;
    s.active = true;
    // The pattern itself is not kept. A context resolved later follows this level only if its id
    // is one of those found now.
    for (const std::string& id : ids) {
        if (level == kDefault)
            s.levels.erase(id);
        else
            s.levels[id] = level;
    }
    std::unordered_set<std::string> listed;
    for (ContextImplementation* context : all) {
        const Anchor& anchor = *context->getAnchor();
        if (ids.count(anchor.m_Id) == 0)
            continue;
        applyNow(s, *context);
        if (listed.insert(anchor.m_Id).second)
            out.push_back({anchor.m_Id, anchor.m_Name, reportedLevel(s, *context)});
    }
    return out;
}

// Accepts kOff to kVerbose but not kDefault, so a default once set can be changed here but is
// withdrawn only by reset(). `following` receives the number of distinct ids that follow it.
bool ControlLevels::setDefaultLevel(int level, unsigned int& following) {
    following = 0;
    if (level < kOff || level > kVerbose || state::isShutDown())
        return false;
    os::ScopedLock lock(GetLogMutex());
    State& s = table();
    s.active = true;
    s.defaultLevel = level;
    std::unordered_set<std::string> counted;
    for (ContextImplementation* context : instances()) {
        applyNow(s, *context);
        const Anchor& anchor = *context->getAnchor();
        if (s.levels.count(anchor.m_Id) == 0 && context->definedBy().empty() &&
            s.keepOwn.count(anchor.m_Name) == 0 && counted.insert(anchor.m_Id).second)
            ++following;
    }
    return true;
}

int ControlLevels::defaultLevel() {
    os::ScopedLock lock(GetLogMutex());
    const State& s = table();
    // With no control default, the answer is the level contained in the library's default mask.
    return s.defaultLevel != kNone ? s.defaultLevel : levelOf(IContext::DEFAULT_MASK & kLevelBits);
}

// Only records the name. A context that already follows a control level changes when levels are
// next applied to it or it is resolved again.
void ControlLevels::keepOwnLevels(const std::string& name) {
    os::ScopedLock lock(GetLogMutex());
    table().keepOwn.insert(name);
}

void ControlLevels::reset(const std::string& applicationDescription) {
    if (state::isShutDown())
        return;
    os::ScopedLock lock(GetLogMutex());
    State& s = table();
    // The stored pointers are still valid here, because contexts take themselves out through
    // forget() under this mutex. Only level bits are put back; other mask bits keep their present
    // value.
    for (const auto& [context, bits] : s.ownBits) {
        const uint32_t flags = context->flags();
        context->setMask(((flags & ~kLevelBits) | bits) & ContextImplementation::MASK_BITS);
    }
    s.ownBits.clear();
    s.levels.clear();
    s.defaultLevel = kNone;
    // ownBits has to be empty by now: while active is false, forget() skips the erase, and an
    // entry left behind would outlive its context.
    s.active = false;
    s.description = applicationDescription;
}

std::string ControlLevels::applicationDescription() {
    os::ScopedLock lock(GetLogMutex());
    return table().description;
}

// Takes no lock of its own; resolve() calls it with LogMutex held and stores the flags it returns.
uint32_t ControlLevels::atResolution(ContextImplementation& context, bool defined, uint32_t flags) {
    State& s = table();
    if (!s.active)
        return flags;
    // Matters when a context already under control is resolved again: the bits to go back to are
    // then those of the new definition, not the ones saved earlier.
    auto own = s.ownBits.find(&context);
    // A definition that matched just now gives the context new level bits of its own.
    if (defined && own != s.ownBits.end())
        own->second = flags & kLevelBits;
    return applied(s, context, flags);
}

void ControlLevels::forget(ContextImplementation* context) {
    State& s = table();
    if (s.active)
        s.ownBits.erase(context);
}

}  // namespace qel::base::log
