// The exported part of the configuration interface: what applications call to create
// configurations and to hand them to the library's chain.
#include <boost/make_shared.hpp>

#include <qel/base/config/Configuration.h>
#include <qel/base/config/ConfigurationImpl.h>

#include "config/ConfigurationChain.h"
#include "config/ConfigurationSections.h"
#include "log/ClassContext.h"

namespace qel::base::config {

boost::shared_ptr<IConfiguration> IConfiguration::create() {
    return boost::make_shared<ConfigurationImpl>();
}

void ConfigurationImpl::add(const boost::shared_ptr<IConfiguration>& other) {
    if (!other)
        return;
    const int count = other->getSectionCount();
    for (int i = 0; i < count; ++i) {
        auto entry = other->getSection(i);
        if (!entry.second)
            continue;
        // The other configuration's sections come in this one's order: the position found is
        // where the walk left off, so an insertion there costs nothing more.
        const auto position = m_Sections->lower_bound(entry.first);
        if (position != m_Sections->end() && !m_Sections->key_comp()(entry.first, position->name))
            continue;  // the existing section wins
        m_Sections->emplace_hint(position, std::move(entry.first), std::move(entry.second));
    }
}

Configuration::Configuration(boost::shared_ptr<IConfiguration> configuration)
    : m_Configuration(std::move(configuration)) {}

bool Configuration::setPointer(boost::shared_ptr<IConfiguration> configuration) {
    detail::ensureMain();
    // An empty pointer would break every later rebuild of the merged view.
    if (!configuration) {
        log::classContext<Configuration>().warn("external configuration is empty, not added");
        return false;
    }
    for (const auto& element : detail::chain()) {
        if (element == configuration) {
            log::classContext<Configuration>().warn("external configuration already added");
            return false;
        }
    }
    detail::chain().push_back(configuration);
    log::classContext<Configuration>().debug("add external configuration");
    detail::rebuildMergedView();
    return true;
}

void Configuration::removePointer(boost::shared_ptr<IConfiguration> configuration) {
    detail::ensureMain();
    auto& chain = detail::chain();
    for (auto it = chain.begin(); it != chain.end(); ++it) {
        if (*it == configuration) {
            log::classContext<Configuration>().debug("remove external configuration");
            chain.erase(it);
            detail::rebuildMergedView();
            return;
        }
    }
    log::classContext<Configuration>().warn(
        "remove external configuration failed, given ptr not exist");
}

}  // namespace qel::base::config
