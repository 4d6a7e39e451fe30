#pragma once

#include <map>
#include <string>

#include <boost/shared_ptr.hpp>

#include <qel/base/config/ISection.h>
#include <qel/base/config/ValueImpl.h>
#include <qel/base/strings/CaseInsensitiveComparer.h>

namespace qel::base::config {

// The built-in section: its name and a case-insensitively ordered map of values.
class SectionImpl : public ISection {
public:
    explicit SectionImpl(const std::string& name) : m_Name(name) {}
    ~SectionImpl() override = default;

    // The shared empty section named "" that lookups of missing sections return; read-only by
    // contract.
    static const boost::shared_ptr<ISection>& empty();

    void set(const std::string& key, const std::string& value, bool overwrite) override;
    void add(const std::string& key, const std::string& value) override;
    boost::shared_ptr<IValue> getValue(const std::string& key) const override;
    bool has(const std::string& key) const override;
    bool isEmpty() const override { return m_Values.empty(); }
    const std::string& getName() const override { return m_Name; }
    void dump() const override;
    void print(std::ostream& out, bool skipIncludes) const override;
    int getValueCount() const override { return static_cast<int>(m_Values.size()); }
    std::pair<std::string, boost::shared_ptr<IValue>> getValue(int index) const override;

private:
    using Values =
        std::map<std::string, boost::shared_ptr<ValueImpl>, strings::CaseInsensitiveComparer>;

    std::string m_Name;
    Values m_Values;
};

}  // namespace qel::base::config
