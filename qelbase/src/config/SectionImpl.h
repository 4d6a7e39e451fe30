#pragma once

#include <string>

#include <boost/shared_ptr.hpp>

#include <qel/base/config/ISection.h>

#include "config/NamedTable.h"
#include "config/ValueImpl.h"

namespace qel::base::config {

// The built-in section: its name and its values, ordered case-insensitively by key.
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
    // In logarithmic time, so that a walk over all indexes stays linear in the key count.
    std::pair<std::string, boost::shared_ptr<IValue>> getValue(int index) const override;

private:
    std::string m_Name;
    detail::NamedTable<ValueImpl> m_Values;
};

}  // namespace qel::base::config
