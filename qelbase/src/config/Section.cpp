/*
 * Forwards the public section interface to the implementation behind m_Section and wraps what
 * comes back in Value objects. The typed getters all go through getValue(key) and leave conversion
 * and fallback to Value. No lookup result is kept here, so each call searches the section again.
 */
#include <qel/base/config/Section.h>

#include <boost/make_shared.hpp>

#include "config/SectionImpl.h"

namespace qel::base::config {

// One object for the whole process, built on the first call. Callers should only read from it,
// since a key set through the reference would show up for every later caller.
Section& Section::empty() {
    // Its own empty section, apart from the one that configurations return.
    static Section s_Empty(boost::make_shared<SectionImpl>(""));
    return s_Empty;
}

void Section::set(const std::string& key, const std::string& value, bool overwrite) {
    m_Section->set(key, value, overwrite);
}

void Section::add(const std::string& key, const std::string& value) {
    m_Section->add(key, value);
}

Value Section::getValue(const std::string& key) const {
    return Value(m_Section->getValue(key));
}

bool Section::has(const std::string& key) const {
    return m_Section->has(key);
}

bool Section::isEmpty() const {
    return m_Section->isEmpty();
}

const std::string& Section::getName() const {
    return m_Section->getName();
}

void Section::dump() const {
    m_Section->dump();
}

void Section::print(std::ostream& out, bool skipIncludes) const {
    m_Section->print(out, skipIncludes);
}

Section::Values Section::getValues() const {
    Values values;
    // The count is read once, so the section must not shrink during the loop: SectionImpl answers
    // an index past the end with an empty name and a null item.
    const int count = m_Section->getValueCount();
    for (int i = 0; i < count; ++i) {
        auto entry = m_Section->getValue(i);
        // The keys come in the map's own order: each one goes in at the end.
        values.emplace_hint(values.end(), std::move(entry.first),
                            boost::make_shared<Value>(std::move(entry.second)));
    }
    return values;
}

// Asks for entry 0 only and passes def along as the fallback; the other typed getters do the same.
// Further entries that add() gave a key are reached through getValue().
std::string Section::getString(const std::string& key, const std::string& def) const {
    return getValue(key).getString(0, def);
}

bool Section::getBool(const std::string& key, bool def) const {
    return getValue(key).getBool(0, def);
}

int Section::getInt(const std::string& key, int def) const {
    return getValue(key).getInt(0, def);
}

unsigned Section::getUInt(const std::string& key, unsigned def) const {
    return getValue(key).getUInt(0, def);
}

long long Section::getInt64(const std::string& key, long long def) const {
    return getValue(key).getInt64(0, def);
}

unsigned long long Section::getUInt64(const std::string& key, unsigned long long def) const {
    return getValue(key).getUInt64(0, def);
}

float Section::getFloat(const std::string& key, float def) const {
    return getValue(key).getFloat(0, def);
}

double Section::getDouble(const std::string& key, double def) const {
    return getValue(key).getDouble(0, def);
}

Color Section::getColor(const std::string& key, const Color& def) const {
    return getValue(key).getColor(0, def);
}

}  // namespace qel::base::config
