/*
 * Builds contexts on top of IContext::create and gives access to the installed registry as text:
 * definitions can be loaded from lines and written out again, and ids and instances can be listed
 * as tab-separated tables. The load and dump functions hold LogMutex from the registry lookup to
 * their last use of it, and return false when no registry is installed.
 */
#include <qel/base/log/Context.h>

#include <stdarg.h>

#include <map>
#include <ostream>
#include <sstream>
#include <vector>

#include <boost/regex.hpp>

#include <qel/base/log/IContextLogging.h>
#include <qel/base/log/ProcessState.h>
#include "log/ContextSetup.h"
#include "os/Clock.h"
#include "strings/StringUtil.h"

#include "log/ClassContext.h"
#include "log/ProcessStateInternal.h"

namespace qel::base::log {

// The name form takes the mask before the suffix and the type form the suffix before the mask;
// both hand them to create() as suffix, then mask. Swapped arguments are easy to miss in a change
// here.
Context::Context(const char* name, unsigned int mask, const char* suffix)
    : m_Context(IContext::create(name, suffix, mask)) {}

Context::Context(const std::type_info& type, const char* suffix, unsigned int mask)
    : m_Context(IContext::create(type, suffix, mask)) {}

Context::~Context() = default;

ContextStandard::ContextStandard(const std::type_info& type, const char* suffix)
    : Context(type, suffix, IContext::DEFAULT_MASK) {}

ContextStandard::ContextStandard(const char* name, unsigned int mask, const char* suffix)
    : Context(name, mask, suffix) {}

ContextStandard::ContextStandard(const std::type_info& type, const char* suffix, unsigned int mask)
    : Context(type, suffix, mask) {}

namespace {

// Puts "::" between the two only when there is something before it: "A" and "B" give "A::B", a
// null prefix and "B" give "B", and two nulls give an empty string.
std::string extendedPart(const char* prefix, const char* suffix) {
    std::string part = prefix ? prefix : "";
    if (suffix) {
        if (!part.empty())
            part += "::";
        part += suffix;
    }
    return part;
}

}  // namespace

// The joined string is a temporary that lives until this initialiser is complete, so the pointer
// from c_str() is valid during create() but must not be kept after it.
ContextExtended::ContextExtended(const std::type_info& type, const char* prefix, unsigned int mask,
                                 const char* suffix)
    : Context(IContext::create(type, extendedPart(prefix, suffix).c_str(), mask)) {}

void Context::setLoggingImplementation(boost::shared_ptr<IContextLogging> registry) {
    ContextImplementation::setLoggingImplementation(std::move(registry));
}

uint64_t Context::timestamp() {
    return os::clock::timestamp100us();
}

// --- definitions and dumps -------------------------------------------------------------------

namespace {

// A definition's mask: hexadecimal digits with an optional 0x, nothing else.
bool strictHexMask(const std::string& text, unsigned int& mask) {
    // Refusing an empty text, a bare "0x" and more than eight digits means that stoul cannot throw
    // and the value fits 32 bits: "0xD08" gives 3336, "123456789" is refused.
    const size_t digits = text.compare(0, 2, "0x") == 0 || text.compare(0, 2, "0X") == 0 ? 2 : 0;
    if (text.size() == digits || text.size() - digits > 8 ||
        text.find_first_not_of("0123456789abcdefABCDEF", digits) != std::string::npos)
        return false;
    mask = static_cast<unsigned int>(std::stoul(text.substr(digits), nullptr, 16));
    return true;
}

// The pattern is compiled only to learn whether boost throws on it; the compiled object is dropped
// and the registry receives the text.
bool validPattern(const std::string& pattern) {
    try {
        boost::regex compiled(pattern);
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

}  // namespace

// Replaces the whole set of definitions instead of adding to it. A bad line is reported and
// skipped and turns the result to false, but the good lines around it still take effect. Without a
// registry nothing changes.
bool Context::loadDefinitions(const std::string& text) {
    // The registry pointer is valid while LogMutex is held; replacing it takes LogMutex.
    os::ScopedLock lock(GetLogMutex());
    IContextLogging* registry = hot::installedRegistry();
    if (!registry)
        return false;
    registry->clearDefinitions();
    std::istringstream lines(text);
    std::string line;
    bool allUsed = true;
    for (unsigned int number = 1; std::getline(lines, line); ++number) {
        // Parts between '=' signs, trimmed of blanks and tabs; empty ones do not count.
        std::vector<std::string> pieces;
        // "Foo.* = 0x1F" yields "Foo.*" and "0x1F". A second '=' with text after it makes a third
        // part and the line is refused, so a pattern cannot contain '='.
        strings::StringUtil::split(line, "=", pieces, true, nullptr);
        std::vector<std::string> parts;
        for (std::string& piece : pieces) {
            strings::StringUtil::trim(piece, " \t");
            if (!piece.empty())
                parts.push_back(piece);
        }
        // A blank line is no error and leaves the result alone. It still counts in the line
        // number, because continue runs the loop's increment.
        if (line.find_first_not_of(" \t\r") == std::string::npos)
            continue;
        unsigned int mask = 0;
        // The order of the tests matters: parts[1] and parts[0] may be read only once there are
        // known to be two parts, and strictHexMask() fills mask on the way.
        const char* problem = parts.size() != 2                 ? "is not PATTERN = MASK"
                              : !strictHexMask(parts[1], mask) ? "has no hexadecimal mask"
                              : !validPattern(parts[0])        ? "has no valid regular expression"
                                                               : nullptr;
        if (problem != nullptr) {
            classContext<Context>().warn("Definition line %u '%.200s' %s, ignored", number,
                                         line.c_str(), problem);
            allUsed = false;
            continue;
        }
        registry->setDefinition(parts[0], mask);
    }
    registry->applyDefinitions();
    return allUsed;
}

bool Context::dumpDefinitions(std::ostream& out) {
    // The registry pointer is valid while LogMutex is held; replacing it takes LogMutex.
    os::ScopedLock lock(GetLogMutex());
    IContextLogging* registry = hot::installedRegistry();
    if (!registry)
        return false;
    std::vector<std::pair<std::string, unsigned int> > definitions;
    registry->getDefinitions(definitions);
    for (const auto& definition : definitions) {
        // Only the low sixteen bits are written, in the form that loadDefinitions() reads.
        // std::dec puts the caller's stream back to decimal.
        out << definition.first << " = 0x" << std::hex << (definition.second & 0xFFFF) << std::dec
            << std::endl;
    }
    return true;
}

bool Context::dumpContextIds(std::ostream& out) {
    os::ScopedLock lock(GetLogMutex());
    IContextLogging* registry = hot::installedRegistry();
    if (!registry)
        return false;
    std::vector<std::pair<std::string, std::string> > ids;
    registry->getContextIds(ids);
    out << "index\tname\thash" << std::endl;
    size_t index = 0;
    for (const auto& id : ids) {
        out << ++index << "\t" << id.first << "\t" << id.second << std::endl;
    }
    return true;
}

bool Context::dumpInstances(std::ostream& out) {
    // Held for the whole dump: a context destroyed meanwhile waits in its destructor instead of
    // leaving a dangling pointer in the copy.
    os::ScopedLock lock(GetLogMutex());
    IContextLogging* registry = hot::installedRegistry();
    if (!registry)
        return false;
    std::vector<ContextImplementation*> instances;
    registry->getInstances(instances);
    std::map<std::string, std::pair<ContextImplementation*, size_t> > groups;
    for (ContextImplementation* context : instances) {
        // insert() leaves an existing entry alone, so the first instance of a name supplies the
        // id, mask and definition shown, and later ones only raise the count. Three contexts named
        // "A" become one row with 3 instances, and the map sorts the rows by name.
        auto inserted = groups.insert(
            std::make_pair(context->getAnchor()->m_Name, std::make_pair(context, size_t(0))));
        ++inserted.first->second.second;
    }
    out << "index\tinstances\tname\thash\tenable\tby" << std::endl;
    size_t index = 0;
    for (const auto& group : groups) {
        const ContextImplementation* context = group.second.first;
        out << ++index << "\t" << group.second.second << "\t" << group.first << "\t"
            << context->getAnchor()->m_Id << "\t0x" << std::hex << (context->flags() & 0xFFFF)
            << std::dec << "\t\"" << context->definedBy() << "\"" << std::endl;
    }
    return true;
}

void setLogContainerMaxSize(unsigned short size) {
    // Tested before the debug record, so that after shutdown neither a record is made nor a size
    // stored.
    if (state::isShutDown())
        return;
    classContext<Context>().debug("setLogContainerMaxSize(%u)", static_cast<unsigned int>(size));
    state::storeLogContainerMaxSize(size);
}

}  // namespace qel::base::log
