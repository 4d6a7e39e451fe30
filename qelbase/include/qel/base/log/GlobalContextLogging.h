#pragma once

#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <qel/base/basics/Export.h>
#include <qel/base/log/IContextLogging.h>

namespace qel::base::log {

template <typename T>
class InstanceList;

// The built-in registry. Every table operation takes "LogMutex"; it is recursive, so a registry
// operation may call others and log through other contexts on the same thread.
class QEL_EXPORT GlobalContextLogging : public IContextLogging {
public:
    GlobalContextLogging();
    ~GlobalContextLogging() override;

    void registerContext(boost::shared_ptr<Anchor> anchor, int level, int enabled) override;
    bool announceContext(boost::shared_ptr<Anchor> anchor, unsigned short mask,
                         const char* by) override;
    unsigned int getHashSeed() override;
    void logFormatted(ContextImplementation* context, Limiter* limiter, int severity,
                      const char* format, va_list args) override;
    void logText(ContextImplementation* context, const char* text, Limiter* limiter,
                 int severity) override;
    void logMessage(ContextImplementation* context, int severity,
                    const google::protobuf::MessageLite& message) override;
    void addContextId(const std::string& name, const std::string& id) override;
    bool findContextId(const std::string& name, std::string& id) override;
    bool findContextName(const std::string& id, std::string& name) override;
    void getContextIds(std::vector<std::pair<std::string, std::string> >& out) override;
    unsigned int getAnnounceTime(const std::string& id) override;
    void setAnnounceTime(const std::string& id, unsigned int time) override;
    void setDefinition(const std::string& pattern, unsigned int mask) override;
    bool matchDefinition(const std::string& name, std::string& by, unsigned int& flags) override;
    void clearDefinitions() override;
    void getDefinitions(std::vector<std::pair<std::string, unsigned int> >& out) override;
    void addInstance(ContextImplementation* context) override;
    void removeInstance(ContextImplementation* context) override;
    void applyDefinitions() override;
    void getInstances(std::vector<ContextImplementation*>& out) override;

    // Disables every context this registry knew, for good, and forgets them; the destructor
    // does this, and so does the removal of a registry that nobody else holds.
    void disableInstances();

private:
    friend class ContextImplementation;

    // A context is being destroyed: every built-in registry that knows it forgets it, also one
    // that is no longer installed but still held. Caller holds LogMutex.
    QEL_HIDDEN static void forgetEverywhere(ContextImplementation* context);

    // Name to id and id to (name, last announcement time). Hashed: every resolution and every
    // due announcement looks one up, and names of one process share long prefixes; the dumps
    // sort what they print.
    std::unordered_map<std::string, std::string> m_ContextIds;
    std::unordered_map<std::string, std::pair<std::string, unsigned int> > m_ContextNames;
    std::vector<std::pair<std::string, unsigned int> > m_Definitions;
    // Every live resolved context once, in order of first resolution; adding and removing do
    // not depend on how many there are.
    std::unique_ptr<InstanceList<ContextImplementation> > m_Instances;
};

}  // namespace qel::base::log
