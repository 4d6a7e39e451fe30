#include <qel/base/config/Configuration.h>

#include <boost/make_shared.hpp>

#include <qel/base/config/ConfigurationImpl.h>
#include <qel/base/os/Mutex.h>

#include "config/ConfigurationChain.h"

namespace qel::base::config {

namespace {

using SectionMap = Configuration::SectionMap;

// The merged view, replaced as a whole by every rebuild.
boost::shared_ptr<const SectionMap>& mergedView() {
    static boost::shared_ptr<const SectionMap> s_View;
    return s_View;
}

// Every Section that findSection handed out, by name. Callers keep the reference, so these are
// never destroyed: each rebuild points them at the section of their name in the new view, or
// at the empty section while the view has none. They are as many as the distinct names that
// were looked up.
SectionMap& handedOut() {
    static SectionMap s_HandedOut;
    return s_HandedOut;
}

// Lookups may run on several threads at once, and findSection writes the table above.
os::Mutex& handedOutMutex() {
    static os::Mutex s_Mutex("ConfigurationHandedOut");
    return s_Mutex;
}

// The Section of the new view for (name, section).
boost::shared_ptr<Section> viewEntry(const std::string& name,
                                     const boost::shared_ptr<ISection>& section,
                                     const SectionMap* previous) {
    SectionMap& given = handedOut();
    const auto handed = given.find(name);
    if (handed != given.end()) {
        if (handed->second->get() != section)
            *handed->second = Section(section);
        return handed->second;
    }
    // One that still wraps the same section is kept, so that holders of an older view and of
    // this one see one object.
    if (previous != nullptr) {
        const auto old = previous->find(name);
        if (old != previous->end() && old->second->get() == section)
            return old->second;
    }
    return boost::make_shared<Section>(section);
}

}  // namespace

namespace detail {

Chain& chain() {
    static Chain s_Chain;
    return s_Chain;
}

void ensureMain() {
    if (chain().empty())
        chain().push_back(IConfiguration::create());
}

void rebuildMergedView() {
    os::ScopedLock lock(handedOutMutex());
    const boost::shared_ptr<const SectionMap> previous = mergedView();
    auto view = boost::make_shared<SectionMap>();
    const strings::CaseInsensitiveComparer less;
    for (const auto& configuration : chain()) {
        const int count = configuration->getSectionCount();
        for (int i = 0; i < count; ++i) {
            auto entry = configuration->getSection(i);
            if (!entry.second)
                continue;
            // Sections come in the view's own order, so for the first configuration the
            // position found is the end and the insertion costs nothing more.
            const auto position = view->lower_bound(entry.first);
            if (position != view->end() && !less(entry.first, position->first))
                continue;  // an earlier configuration has it
            view->emplace_hint(position, entry.first,
                               viewEntry(entry.first, entry.second, previous.get()));
        }
    }
    for (auto& [name, section] : handedOut())
        if (view->find(name) == view->end() && section->get() != Section::empty().get())
            *section = Section::empty();
    mergedView() = view;
}

}  // namespace detail

Section Configuration::getSection(const std::string& name) const {
    return Section(m_Configuration->getSection(name));
}

bool Configuration::containsSection(const std::string& name) const {
    return m_Configuration->hasSection(name);
}

Section& Configuration::findSection(const std::string& name) {
    const auto& view = mergedView();
    if (view) {
        const auto it = view->find(name);
        if (it != view->end()) {
            os::ScopedLock lock(handedOutMutex());
            handedOut().emplace(it->first, it->second);
            return *it->second;
        }
    }
    return Section::empty();
}

boost::shared_ptr<const Configuration::SectionMap> Configuration::sections() {
    const auto& view = mergedView();
    return view ? view : boost::make_shared<const SectionMap>();
}

bool Configuration::hasSection(const std::string& name) {
    detail::ensureMain();
    for (const auto& configuration : detail::chain())
        if (configuration->hasSection(name))
            return true;
    return false;
}

void Configuration::loadFile(const std::string& path, bool binary) {
    detail::ensureMain();
    detail::chain()[0]->loadFile(path, binary);
    detail::rebuildMergedView();
}

void Configuration::loadString(const std::string& text) {
    detail::ensureMain();
    detail::chain()[0]->loadString(text);
    detail::rebuildMergedView();
}

void Configuration::load(std::istream& in, bool emptyForUnresolved, bool expandEnvironment) {
    detail::ensureMain();
    detail::chain()[0]->load(in, emptyForUnresolved, expandEnvironment);
    detail::rebuildMergedView();
}

void Configuration::parseCommandLine(int argc, char** argv, bool emptyForUnresolved,
                                     bool expandEnvironment) {
    detail::ensureMain();
    detail::chain()[0]->parseCommandLine(argc, argv, emptyForUnresolved, expandEnvironment);
    detail::rebuildMergedView();
}

void Configuration::clear() {
    detail::ensureMain();
    detail::chain()[0]->clear();
    detail::rebuildMergedView();
}

void Configuration::print(std::ostream& out, bool skipIncludes) {
    detail::ensureMain();
    detail::chain()[0]->print(out, skipIncludes);
}

void Configuration::dump() {
    detail::ensureMain();
    detail::chain()[0]->dump(true);
}

boost::shared_ptr<IConfiguration> Configuration::snapshot() {
    detail::ensureMain();
    auto result = boost::make_shared<ConfigurationImpl>();
    for (const auto& configuration : detail::chain())
        result->add(configuration);
    return result;
}

boost::shared_ptr<IConfiguration> Configuration::getMain() {
    detail::ensureMain();
    return detail::chain()[0];
}

}  // namespace qel::base::config
