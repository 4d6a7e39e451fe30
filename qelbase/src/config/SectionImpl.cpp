#include <ostream>

#include <boost/make_shared.hpp>

#include <qel/base/config/SectionImpl.h>

#include "config/ConfigLog.h"

namespace qel::base::config {

namespace {

bool isIncludeKey(const std::string& key) {
    return key == "include" || key == "config" || key == "bincfg";
}

}  // namespace

const boost::shared_ptr<ISection>& SectionImpl::empty() {
    static const boost::shared_ptr<ISection> s_Empty = boost::make_shared<SectionImpl>("");
    return s_Empty;
}

void SectionImpl::set(const std::string& key, const std::string& value, bool overwrite) {
    const auto it = m_Values.find(key);
    if (it != m_Values.end()) {
        if (!overwrite) {
            detail::sectionLog().debug("Key '%s': not set with {\"%s\"}", key.c_str(),
                                       value.c_str());
            return;
        }
        detail::sectionLog().debug("Key '%s': overwrite %s with {\"%s\"}", key.c_str(),
                                   it->second->toString().c_str(), value.c_str());
        // Erased and inserted again, so that the key takes the letter case given now.
        m_Values.erase(it);
    }
    auto entry = boost::make_shared<ValueImpl>();
    entry->append(value);
    m_Values.emplace(key, std::move(entry));
}

void SectionImpl::add(const std::string& key, const std::string& value) {
    auto it = m_Values.find(key);
    if (it == m_Values.end())
        it = m_Values.emplace(key, boost::make_shared<ValueImpl>()).first;
    it->second->append(value);
}

boost::shared_ptr<IValue> SectionImpl::getValue(const std::string& key) const {
    const auto it = m_Values.find(key);
    return it != m_Values.end() ? boost::shared_ptr<IValue>(it->second) : ValueImpl::empty();
}

bool SectionImpl::has(const std::string& key) const {
    return m_Values.count(key) != 0;
}

void SectionImpl::dump() const {
    log::Context& log = detail::sectionLog();
    if (!log.isDebug())
        return;
    log.debug("Section %s contains %zu values", m_Name.c_str(), m_Values.size());
    for (const auto& [key, value] : m_Values)
        log.debug("%s.%s = %s", m_Name.c_str(), key.c_str(), value->toString().c_str());
}

void SectionImpl::print(std::ostream& out, bool skipIncludes) const {
    out << "[" << m_Name << "]\n";
    const bool skip = skipIncludes && m_Name == "main";
    for (const auto& [key, value] : m_Values)
        if (!(skip && isIncludeKey(key)))
            value->print(out, key);
}

std::pair<std::string, boost::shared_ptr<IValue>> SectionImpl::getValue(int index) const {
    if (index < 0 || index >= getValueCount())
        return {"", boost::shared_ptr<IValue>()};
    auto it = m_Values.begin();
    std::advance(it, index);
    return {it->first, it->second};
}

}  // namespace qel::base::config
