#pragma once

#include <iosfwd>
#include <string>
#include <utility>

#include <boost/shared_ptr.hpp>

#include <qel/base/config/IValue.h>

namespace qel::base::config {

// Named values of one section; keys compare case-insensitively. The slot order is part of the
// library's binary interface.
class ISection {
public:
    virtual ~ISection() {}

    // Without overwrite an existing key keeps its value; with it the key gets the single entry
    // value and takes the letter case given here.
    virtual void set(const std::string& key, const std::string& value, bool overwrite) = 0;
    // Appends an entry, creating the key when missing.
    virtual void add(const std::string& key, const std::string& value) = 0;
    // A shared empty value for a missing key.
    virtual boost::shared_ptr<IValue> getValue(const std::string& key) const = 0;
    virtual bool has(const std::string& key) const = 0;
    virtual bool isEmpty() const = 0;
    virtual const std::string& getName() const = 0;
    virtual void dump() const = 0;
    // With skipIncludes, the include keys of the section "main" are left out.
    virtual void print(std::ostream& out, bool skipIncludes) const = 0;
    virtual int getValueCount() const = 0;
    // ("", null) when index is out of range.
    virtual std::pair<std::string, boost::shared_ptr<IValue>> getValue(int index) const = 0;
};

}  // namespace qel::base::config
