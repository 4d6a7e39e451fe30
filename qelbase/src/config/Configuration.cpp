#include <boost/make_shared.hpp>

#include <qel/base/config/Configuration.h>
#include <qel/base/config/ConfigurationImpl.h>

namespace qel::base::config {

namespace {

// The merged view, replaced as a whole by every rebuild.
boost::shared_ptr<const Configuration::SectionMap>& mergedView() {
    static boost::shared_ptr<const Configuration::SectionMap> s_View;
    return s_View;
}

}  // namespace

Section Configuration::getSection(const std::string& name) const {
    return Section(m_Configuration->getSection(name));
}

bool Configuration::containsSection(const std::string& name) const {
    return m_Configuration->hasSection(name);
}

Configuration::Chain& Configuration::chain() {
    static Chain s_Chain;
    return s_Chain;
}

void Configuration::ensureMain() {
    if (chain().empty())
        chain().push_back(IConfiguration::create());
}

void Configuration::rebuild() {
    const boost::shared_ptr<const SectionMap> previous = mergedView();
    auto view = boost::make_shared<SectionMap>();
    for (const auto& configuration : chain()) {
        for (int i = 0; i < configuration->getSectionCount(); ++i) {
            auto entry = configuration->getSection(i);
            if (!entry.second || view->count(entry.first) != 0)
                continue;
            // An entry that still wraps the same section is kept, so that a Section& handed
            // out by findSection stays valid across rebuilds that leave its section alone.
            boost::shared_ptr<Section> section;
            if (previous) {
                const auto old = previous->find(entry.first);
                if (old != previous->end() && old->second->get() == entry.second)
                    section = old->second;
            }
            view->emplace(entry.first,
                          section ? section : boost::make_shared<Section>(entry.second));
        }
    }
    mergedView() = view;
}

Section& Configuration::findSection(const std::string& name) {
    const auto& view = mergedView();
    if (view) {
        const auto it = view->find(name);
        if (it != view->end())
            return *it->second;
    }
    return Section::empty();
}

boost::shared_ptr<const Configuration::SectionMap> Configuration::sections() {
    const auto& view = mergedView();
    return view ? view : boost::make_shared<const SectionMap>();
}

bool Configuration::hasSection(const std::string& name) {
    ensureMain();
    for (const auto& configuration : chain())
        if (configuration->hasSection(name))
            return true;
    return false;
}

void Configuration::loadFile(const std::string& path, bool binary) {
    ensureMain();
    chain()[0]->loadFile(path, binary);
    rebuild();
}

void Configuration::loadString(const std::string& text) {
    ensureMain();
    chain()[0]->loadString(text);
    rebuild();
}

void Configuration::load(std::istream& in, bool emptyForUnresolved, bool expandEnvironment) {
    ensureMain();
    chain()[0]->load(in, emptyForUnresolved, expandEnvironment);
    rebuild();
}

void Configuration::parseCommandLine(int argc, char** argv, bool emptyForUnresolved,
                                     bool expandEnvironment) {
    ensureMain();
    chain()[0]->parseCommandLine(argc, argv, emptyForUnresolved, expandEnvironment);
    rebuild();
}

void Configuration::clear() {
    ensureMain();
    chain()[0]->clear();
    rebuild();
}

void Configuration::print(std::ostream& out, bool skipIncludes) {
    ensureMain();
    chain()[0]->print(out, skipIncludes);
}

void Configuration::dump() {
    ensureMain();
    chain()[0]->dump(true);
}

boost::shared_ptr<IConfiguration> Configuration::snapshot() {
    ensureMain();
    auto result = boost::make_shared<ConfigurationImpl>();
    for (const auto& configuration : chain())
        result->add(configuration);
    return result;
}

boost::shared_ptr<IConfiguration> Configuration::getMain() {
    ensureMain();
    return chain()[0];
}

}  // namespace qel::base::config
