#pragma once

#include <iosfwd>
#include <map>
#include <string>

#include <boost/shared_ptr.hpp>

#include <qel/base/basics/Export.h>
#include <qel/base/config/ISection.h>
#include <qel/base/config/Value.h>
#include <qel/base/strings/CaseInsensitiveComparer.h>

namespace qel::base::config {

// What callers hold of a section. The typed getters read entry 0 of a key and answer with the
// default for a missing key or unparsable text.
class QEL_EXPORT Section {
public:
    using Values =
        std::map<std::string, boost::shared_ptr<Value>, strings::CaseInsensitiveComparer>;

    explicit Section(boost::shared_ptr<ISection> section) : m_Section(std::move(section)) {}

    // The shared empty section named "" that lookups of missing sections return.
    static Section& empty();

    const boost::shared_ptr<ISection>& get() const { return m_Section; }

    void set(const std::string& key, const std::string& value, bool overwrite);
    void add(const std::string& key, const std::string& value);
    Value getValue(const std::string& key) const;
    bool has(const std::string& key) const;
    bool isEmpty() const;
    const std::string& getName() const;
    void dump() const;
    void print(std::ostream& out, bool skipIncludes) const;
    Values getValues() const;

    std::string getString(const std::string& key, const std::string& def) const;
    bool getBool(const std::string& key, bool def) const;
    int getInt(const std::string& key, int def) const;
    unsigned getUInt(const std::string& key, unsigned def) const;
    long long getInt64(const std::string& key, long long def) const;
    unsigned long long getUInt64(const std::string& key, unsigned long long def) const;
    float getFloat(const std::string& key, float def) const;
    double getDouble(const std::string& key, double def) const;
    Color getColor(const std::string& key, const Color& def) const;

private:
    boost::shared_ptr<ISection> m_Section;
};

}  // namespace qel::base::config
