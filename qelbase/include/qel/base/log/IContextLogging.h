/*
 * Contract between the contexts and the table they share: a context hands in a record with a
 * pointer to itself, and the registry calls back into that context's delivery steps.
 * ContextImplementation installs the registry and creates the built-in one when none is set.
 * Contexts are passed as raw pointers, so being listed here does not keep them alive.
 */
#pragma once

#include <stdarg.h>

#include <string>
#include <utility>
#include <vector>

#include <boost/shared_ptr.hpp>

#include <qel/base/basics/Export.h>
#include <qel/base/log/Anchor.h>

namespace google::protobuf {
class MessageLite;
}

namespace qel::base::log {

// Pointers need no full type, and ContextImplementation.h forward-declares this interface in turn,
// so neither header includes the other.
class ContextImplementation;
class Limiter;

// The process-wide table behind all contexts: ids, definitions, instances, announcement times,
// and the three record operations through which contexts hand their records on. An application
// may install its own implementation in place of GlobalContextLogging.
class QEL_EXPORT IContextLogging {
public:
    virtual ~IContextLogging();

    virtual void registerContext(boost::shared_ptr<Anchor> anchor, int level, int enabled) = 0;
    virtual bool announceContext(boost::shared_ptr<Anchor> anchor, unsigned short mask,
                                 const char* by) = 0;
    virtual unsigned int getHashSeed() = 0;
    // Reading args uses it up; an implementation that formats twice needs va_copy before the first
    // pass.
    virtual void logFormatted(ContextImplementation* context, Limiter* limiter, int severity,
                              const char* format, va_list args) = 0;
    virtual void logText(ContextImplementation* context, const char* text, Limiter* limiter,
                         int severity) = 0;
    virtual void logMessage(ContextImplementation* context, int severity,
                            const google::protobuf::MessageLite& message) = 0;
    virtual void addContextId(const std::string& name, const std::string& id) = 0;
    virtual bool findContextId(const std::string& name, std::string& id) = 0;
    virtual bool findContextName(const std::string& id, std::string& name) = 0;
    virtual void getContextIds(std::vector<std::pair<std::string, std::string> >& out) = 0;
    // Milliseconds plus one, leaving 0 for "not announced": a clock reading of 0 is kept as 1.
    virtual unsigned int getAnnounceTime(const std::string& id) = 0;
    virtual void setAnnounceTime(const std::string& id, unsigned int time) = 0;
    virtual void setDefinition(const std::string& pattern, unsigned int mask) = 0;
    virtual bool matchDefinition(const std::string& name, std::string& by, unsigned int& flags) = 0;
    virtual void clearDefinitions() = 0;
    virtual void getDefinitions(std::vector<std::pair<std::string, unsigned int> >& out) = 0;
    virtual void addInstance(ContextImplementation* context) = 0;
    // Must happen before the context is gone, or getInstances() hands out a dangling pointer.
    virtual void removeInstance(ContextImplementation* context) = 0;
    virtual void applyDefinitions() = 0;
    virtual void getInstances(std::vector<ContextImplementation*>& out) = 0;
};

}  // namespace qel::base::log
