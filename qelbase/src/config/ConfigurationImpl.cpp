/*
 * Holds one configuration's sections in a container ordered by name and answers lookups, listing
 * and printing from it. Parsing is handed to a temporary Loader that writes into the same
 * container, so references in a later load can use what an earlier one stored. No code here takes
 * a lock.
 */
#include <qel/base/config/ConfigurationImpl.h>

#include <ostream>

#include <qel/base/config/Configuration.h>

#include "config/ConfigurationLoader.h"
#include "config/ConfigurationSections.h"
#include "config/SectionImpl.h"
#include "log/ClassContext.h"

namespace qel::base::config {

ConfigurationImpl::ConfigurationImpl() : m_Sections(new Sections) {}

ConfigurationImpl::~ConfigurationImpl() = default;

void ConfigurationImpl::clear() {
    m_Sections->clear();
}

// The reference is to the pointer stored in the container or to the shared empty section, so a
// caller that needs the section beyond a clear() must copy the pointer.
const boost::shared_ptr<ISection>& ConfigurationImpl::getSection(const std::string& name) const {
    const auto it = m_Sections->find(name);
    return it != m_Sections->end() ? it->item : SectionImpl::empty();
}

bool ConfigurationImpl::hasSection(const std::string& name) const {
    return m_Sections->find(name) != m_Sections->end();
}

ISection* ConfigurationImpl::getSectionPtr(const std::string& name) const {
    return getSection(name).get();
}

// Each call gets a Loader of its own and so starts in section main with a full budget.
bool ConfigurationImpl::parseCommandLine(int argc, char** argv, bool emptyForUnresolved,
                                         bool expandEnvironment) {
    return Loader(this).parseCommandLine(argc, argv, emptyForUnresolved, expandEnvironment);
}

bool ConfigurationImpl::loadFile(const std::string& path, bool binary) {
    return Loader(this).loadFile(path, binary);
}

bool ConfigurationImpl::loadString(const std::string& text) {
    return Loader(this).loadString(text);
}

bool ConfigurationImpl::load(std::istream& in, bool emptyForUnresolved, bool expandEnvironment) {
    return Loader(this).load(in, emptyForUnresolved, expandEnvironment);
}

void ConfigurationImpl::dump(bool withValues) const {
    log::Context& log = log::classContext<Configuration>();
    log.debug("Configuration contains %zu sections", m_Sections->size());
    if (withValues)
        for (const auto& entry : *m_Sections)
            entry.item->dump();
}

void ConfigurationImpl::print(std::ostream& out, bool skipIncludes) const {
    for (const auto& entry : *m_Sections)
        entry.item->print(out, skipIncludes);
}

int ConfigurationImpl::getSectionCount() const {
    return static_cast<int>(m_Sections->size());
}

// Indexes follow the name order and shift when a load inserts a section. Out of range gives a null
// pointer, unlike the lookup by name.
std::pair<std::string, boost::shared_ptr<ISection>> ConfigurationImpl::getSection(int index) const {
    if (index < 0 || index >= getSectionCount())
        return {"", boost::shared_ptr<ISection>()};
    const auto it = m_Sections->nth(static_cast<size_t>(index));
    return {it->name, it->item};
}

}  // namespace qel::base::config
