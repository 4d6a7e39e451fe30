/*
 * Keeps the values of one section in a table that ignores letter case and is sorted by key.
 * Writers find the place with lower_bound() and reuse it as the insertion hint, which saves a
 * second search. Items are shared with callers: set() puts a new item in place of the old one,
 * while add() extends the existing item.
 */
#include "config/SectionImpl.h"

#include <ostream>

#include <boost/make_shared.hpp>

#include <qel/base/config/Section.h>

#include "log/ClassContext.h"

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
    auto it = m_Values.lower_bound(key);
    // lower_bound() gives the first key not less than this one, so it is the same key unless this
    // one sorts before it. With "port" stored, "Port" matches, while "host" also lands on "port"
    // but sorts before it and is new.
    if (it != m_Values.end() && !m_Values.key_comp()(key, it->name)) {
        if (!overwrite) {
            log::classContext<Section>().debug("Key '%s': not set with {\"%s\"}", key.c_str(),
                                               value.c_str());
            return;
        }
        log::classContext<Section>().debug("Key '%s': overwrite %s with {\"%s\"}", key.c_str(),
                                           it->item->toString().c_str(), value.c_str());
        // Erased and inserted again, so that the key takes the letter case given now.
        it = m_Values.erase(it);
    }
    // A fresh item drops all earlier entries of the key, and whoever still holds the old item
    // keeps its old content.
    auto entry = boost::make_shared<ValueImpl>();
    entry->append(value);
    m_Values.emplace_hint(it, key, std::move(entry));
}

// Entries pile up in call order: set "1", then add "2" gives two entries, and a later overwriting
// set "3" leaves one.
void SectionImpl::add(const std::string& key, const std::string& value) {
    auto it = m_Values.lower_bound(key);
    if (it == m_Values.end() || m_Values.key_comp()(key, it->name))
        it = m_Values.emplace_hint(it, key, boost::make_shared<ValueImpl>());
    it->item->append(value);
}

boost::shared_ptr<IValue> SectionImpl::getValue(const std::string& key) const {
    const auto it = m_Values.find(key);
    return it != m_Values.end() ? boost::shared_ptr<IValue>(it->item) : ValueImpl::empty();
}

bool SectionImpl::has(const std::string& key) const {
    return m_Values.find(key) != m_Values.end();
}

void SectionImpl::dump() const {
    log::Context& log = log::classContext<Section>();
    // Checked first so that no value is turned into text when debug output is off.
    if (!log.isDebug())
        return;
    log.debug("Section %s contains %zu values", m_Name.c_str(), m_Values.size());
    for (const auto& entry : m_Values)
        log.debug("%s.%s = %s", m_Name.c_str(), entry.name.c_str(), entry.item->toString().c_str());
}

void SectionImpl::print(std::ostream& out, bool skipIncludes) const {
    out << "[" << m_Name << "]\n";
    const bool skip = skipIncludes && m_Name == "main";
    for (const auto& entry : m_Values)
        if (!(skip && isIncludeKey(entry.name)))
            entry.item->print(out, entry.name);
}

// Positions follow the key order, so inserting a key shifts those behind it; an index holds only
// while the section is unchanged.
std::pair<std::string, boost::shared_ptr<IValue>> SectionImpl::getValue(int index) const {
    if (index < 0 || index >= getValueCount())
        return {"", boost::shared_ptr<IValue>()};
    const auto it = m_Values.nth(static_cast<size_t>(index));
    return {it->name, it->item};
}

}  // namespace qel::base::config
