#pragma once

#include <iosfwd>
#include <string>

#include <boost/shared_ptr.hpp>

#include <qel/base/config/Color.h>
#include <qel/base/config/SplitSpec.h>

namespace qel::base::config {

// An ordered list of strings; entry 0 is "the" value. Every getter takes the entry index and a
// default, and returns the default for an index not below count() or for text it cannot parse.
// The slot order is part of the library's binary interface.
class IValue {
public:
    virtual ~IValue() {}

    // A new value holding only that entry (no entries when out of range).
    virtual boost::shared_ptr<IValue> get(unsigned index) const = 0;
    // The entry, or def itself.
    virtual const std::string& getString(unsigned index, const std::string& def) const = 0;
    // Entry 0, or an empty string.
    virtual const std::string& getString() const = 0;
    // "true", "on", "yes" / "false", "off", "no" in any case, else a number (non-zero is true).
    virtual bool getBool(unsigned index, bool def) const = 0;
    virtual unsigned short getUShort(unsigned index, unsigned short def) const = 0;
    virtual short getShort(unsigned index, short def) const = 0;
    virtual int getInt(unsigned index, int def) const = 0;
    virtual unsigned getUInt(unsigned index, unsigned def) const = 0;
    virtual unsigned getHex(unsigned index, unsigned def) const = 0;
    virtual long long getInt64(unsigned index, long long def) const = 0;
    virtual unsigned long long getUInt64(unsigned index, unsigned long long def) const = 0;
    virtual unsigned long long getHex64(unsigned index, unsigned long long def) const = 0;
    virtual unsigned long getULong(unsigned index, unsigned long def) const = 0;
    virtual float getFloat(unsigned index, float def) const = 0;
    // Read in the "C" numeric locale whatever the process's locale is.
    virtual double getDouble(unsigned index, double def) const = 0;
    // Three or four numbers 0..255 separated by blanks; alpha is 255 when there are three.
    virtual Color getColor(unsigned index, const Color& def) const = 0;
    virtual boost::shared_ptr<IValue> split(const std::string& separator, const std::string& trim,
                                            unsigned index) const = 0;
    // A new value with the parts of entry index (no entries when out of range).
    virtual boost::shared_ptr<IValue> split(const SplitSpec& spec, unsigned index) const = 0;
    virtual bool isEmpty() const = 0;
    virtual unsigned count() const = 0;
    // {"a","b"}; inner quotes are not escaped.
    virtual std::string toString() const = 0;
    // key=entry0, then key+=entry for every further entry, one line each, each entry in the
    // text form that the loader reads back unchanged.
    virtual void print(std::ostream& out, const std::string& key) const = 0;
};

}  // namespace qel::base::config
