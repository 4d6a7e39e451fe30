/*
 * A null-tolerant handle over a shared IValue: with a value behind it, calls are forwarded, and
 * without one the caller's default or an empty result comes back. The exception to plain
 * forwarding is iteration, where begin and end walk a vector of strings held in the handle itself
 * and filled under a mutex.
 */
#include <qel/base/config/Value.h>
#include <qel/base/os/Mutex.h>

namespace qel::base::config {

namespace {

// One mutex serves the caches of all Value objects. As a function-local static it is built on
// first use, so it is ready even for calls made while other statics are initialised.
os::Mutex& cacheMutex() {
    static os::Mutex s_Mutex("ValueCache");
    return s_Mutex;
}

// Refills the iteration cache when the number of entries changed.
void refreshCache(const boost::shared_ptr<IValue>& value, std::vector<std::string>& cache) {
    os::ScopedLock lock(cacheMutex());
    // end() comes here again after begin(); with an unchanged count nothing is refilled, so both
    // iterators belong to the same vector content. A refill invalidates iterators handed out
    // before it.
    if (!value || cache.size() == value->count())
        return;
    cache.clear();
    for (unsigned i = 0; i < value->count(); ++i)
        cache.push_back(value->getString(i, ""));
}

}  // namespace

// The result is a handle of its own, and a null one gives a null one back, so chained calls such
// as get(0).getInt(0, 5) need no check in between and end in the default 5.
Value Value::get(unsigned index) const {
    return m_Value ? Value(m_Value->get(index)) : Value();
}

std::string Value::getString(unsigned index, const std::string& def) const {
    return m_Value ? m_Value->getString(index, def) : def;
}

bool Value::getBool(unsigned index, bool def) const {
    return m_Value ? m_Value->getBool(index, def) : def;
}

unsigned short Value::getUShort(unsigned index, unsigned short def) const {
    return m_Value ? m_Value->getUShort(index, def) : def;
}

short Value::getShort(unsigned index, short def) const {
    return m_Value ? m_Value->getShort(index, def) : def;
}

int Value::getInt(unsigned index, int def) const {
    return m_Value ? m_Value->getInt(index, def) : def;
}

unsigned Value::getUInt(unsigned index, unsigned def) const {
    return m_Value ? m_Value->getUInt(index, def) : def;
}

unsigned Value::getHex(unsigned index, unsigned def) const {
    return m_Value ? m_Value->getHex(index, def) : def;
}

long long Value::getInt64(unsigned index, long long def) const {
    return m_Value ? m_Value->getInt64(index, def) : def;
}

unsigned long long Value::getUInt64(unsigned index, unsigned long long def) const {
    return m_Value ? m_Value->getUInt64(index, def) : def;
}

unsigned long long Value::getHex64(unsigned index, unsigned long long def) const {
    return m_Value ? m_Value->getHex64(index, def) : def;
}

unsigned long Value::getULong(unsigned index, unsigned long def) const {
    return m_Value ? m_Value->getULong(index, def) : def;
}

float Value::getFloat(unsigned index, float def) const {
    return m_Value ? m_Value->getFloat(index, def) : def;
}

double Value::getDouble(unsigned index, double def) const {
    return m_Value ? m_Value->getDouble(index, def) : def;
}

Color Value::getColor(unsigned index, const Color& def) const {
    return m_Value ? m_Value->getColor(index, def) : def;
}

// Splitting a null handle gives another null handle, whose reads then return their defaults.
Value Value::split(const std::string& separator, const std::string& trim, unsigned index) const {
    return m_Value ? Value(m_Value->split(separator, trim, index)) : Value();
}

Value Value::split(const SplitSpec& spec, unsigned index) const {
    return m_Value ? Value(m_Value->split(spec, index)) : Value();
}

std::string Value::toString() const {
    return m_Value ? m_Value->toString() : std::string();
}

void Value::print(std::ostream& out, const std::string& key) const {
    if (m_Value)
        m_Value->print(out, key);
}

Value::const_iterator Value::begin() {
    refreshCache(m_Value, m_Cache);
    return m_Cache.begin();
}

Value::const_iterator Value::end() {
    refreshCache(m_Value, m_Cache);
    return m_Cache.end();
}

}  // namespace qel::base::config
