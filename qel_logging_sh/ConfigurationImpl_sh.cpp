// The exported part of the configuration interface: what applications call to create
// configurations and to hand them to the library's chain.
#include <boost/make_shared.hpp>

#include <qel/base/config/Configuration.h>
#include <qel/base/config/ConfigurationImpl.h>

#include "../qelbase/src/config/ConfigLog.h"

namespace qel::base::config {

boost::shared_ptr<IConfiguration> IConfiguration::create() {
    return boost::make_shared<ConfigurationImpl>();
}

void ConfigurationImpl::add(const boost::shared_ptr<IConfiguration>& other) {
    if (!other)
        return;
    for (int i = 0; i < other->getSectionCount(); ++i) {
        auto entry = other->getSection(i);
        if (entry.second && m_Sections.count(entry.first) == 0)
            m_Sections.emplace(entry.first, entry.second);
    }
}

Configuration::Configuration(boost::shared_ptr<IConfiguration> configuration)
    : m_Configuration(std::move(configuration)) {}

bool Configuration::setPointer(boost::shared_ptr<IConfiguration> configuration) {
    ensureMain();
    // An empty pointer would break every later rebuild of the merged view.
    if (!configuration) {
        detail::configurationLog().warn("external configuration is empty, not added");
        return false;
    }
    for (const auto& element : chain()) {
        if (element == configuration) {
            detail::configurationLog().warn("external configuration already added");
            return false;
        }
    }
    chain().push_back(configuration);
    detail::configurationLog().debug("add external configuration");
    rebuild();
    return true;
}

void Configuration::removePointer(boost::shared_ptr<IConfiguration> configuration) {
    ensureMain();
    for (auto it = chain().begin(); it != chain().end(); ++it) {
        if (*it == configuration) {
            detail::configurationLog().debug("remove external configuration");
            chain().erase(it);
            rebuild();
            return;
        }
    }
    detail::configurationLog().warn("remove external configuration failed, given ptr not exist");
}

}  // namespace qel::base::config
