/*
 * Wraps a shared IValue so that a setting can be passed around by value and read without a null
 * test. Copies of a Value point to the same IValue, but each carries its own cache of strings for
 * iteration. That cache serves only begin and end; isEmpty and count ask the implementation
 * directly.
 */
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include <qel/base/basics/Export.h>
#include <qel/base/config/IValue.h>

namespace qel::base::config {

// What callers hold of a setting. A Value without implementation is valid and empty: every
// getter answers with its default.
class QEL_EXPORT Value {
public:
    using const_iterator = std::vector<std::string>::const_iterator;

    Value() = default;
    explicit Value(boost::shared_ptr<IValue> value) : m_Value(std::move(value)) {}

    const boost::shared_ptr<IValue>& get() const { return m_Value; }

    // The pointer is tested first, so the call through it is never reached when it is null.
    bool isEmpty() const { return !m_Value || m_Value->isEmpty(); }
    unsigned count() const { return m_Value ? m_Value->count() : 0; }
    Value get(unsigned index) const;
    // Returns a copy, whereas IValue hands out a reference that may be def itself, so the result
    // stays valid after a temporary default is gone.
    std::string getString(unsigned index, const std::string& def) const;
    bool getBool(unsigned index, bool def) const;
    unsigned short getUShort(unsigned index, unsigned short def) const;
    short getShort(unsigned index, short def) const;
    int getInt(unsigned index, int def) const;
    unsigned getUInt(unsigned index, unsigned def) const;
    unsigned getHex(unsigned index, unsigned def) const;
    long long getInt64(unsigned index, long long def) const;
    unsigned long long getUInt64(unsigned index, unsigned long long def) const;
    unsigned long long getHex64(unsigned index, unsigned long long def) const;
    unsigned long getULong(unsigned index, unsigned long def) const;
    float getFloat(unsigned index, float def) const;
    double getDouble(unsigned index, double def) const;
    Color getColor(unsigned index, const Color& def) const;
    Value split(const std::string& separator, const std::string& trim, unsigned index) const;
    Value split(const SplitSpec& spec, unsigned index) const;
    std::string toString() const;
    void print(std::ostream& out, const std::string& key) const;

    // The entries as strings, through a cache refreshed when the number of entries changed.
    const_iterator begin();
    // Not const, like begin, so a range-for needs a non-const Value.
    const_iterator end();

private:
    boost::shared_ptr<IValue> m_Value;
    std::vector<std::string> m_Cache;
};

}  // namespace qel::base::config
