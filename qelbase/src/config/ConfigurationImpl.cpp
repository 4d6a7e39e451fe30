#include <ostream>
#include <sstream>

#include <qel/base/config/ConfigurationImpl.h>
#include <qel/base/config/ConfigurationLoader.h>
#include <qel/base/config/SectionImpl.h>

#include "config/ConfigLog.h"

namespace qel::base::config {

const boost::shared_ptr<ISection>& ConfigurationImpl::getSection(const std::string& name) const {
    const auto it = m_Sections.find(name);
    return it != m_Sections.end() ? it->second : SectionImpl::empty();
}

bool ConfigurationImpl::hasSection(const std::string& name) const {
    return m_Sections.count(name) != 0;
}

ISection* ConfigurationImpl::getSectionPtr(const std::string& name) const {
    return getSection(name).get();
}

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
    log::Context& log = detail::configurationLog();
    log.debug("Configuration contains %zu sections", m_Sections.size());
    if (withValues)
        for (const auto& entry : m_Sections)
            entry.second->dump();
}

void ConfigurationImpl::print(std::ostream& out, bool skipIncludes) const {
    for (const auto& entry : m_Sections)
        entry.second->print(out, skipIncludes);
}

std::pair<std::string, boost::shared_ptr<ISection>> ConfigurationImpl::getSection(int index) const {
    if (index < 0 || index >= getSectionCount())
        return {"", boost::shared_ptr<ISection>()};
    auto it = m_Sections.begin();
    std::advance(it, index);
    return *it;
}

}  // namespace qel::base::config
