#pragma once

#include <map>
#include <string>

#include <boost/shared_ptr.hpp>

#include <qel/base/basics/Export.h>
#include <qel/base/config/IConfiguration.h>
#include <qel/base/strings/CaseInsensitiveComparer.h>

namespace qel::base::config {

// The built-in configuration: a case-insensitively ordered map of shared sections. Each load
// runs a fresh Loader (ConfigurationLoader.h) over this object.
class ConfigurationImpl : public IConfiguration {
public:
    class Loader;

    ConfigurationImpl() = default;

    void clear() override { m_Sections.clear(); }
    const boost::shared_ptr<ISection>& getSection(const std::string& name) const override;
    bool hasSection(const std::string& name) const override;
    bool parseCommandLine(int argc, char** argv, bool emptyForUnresolved,
                          bool expandEnvironment) override;
    bool loadFile(const std::string& path, bool binary) override;
    bool loadString(const std::string& text) override;
    bool load(std::istream& in, bool emptyForUnresolved, bool expandEnvironment) override;
    void dump(bool withValues) const override;
    void print(std::ostream& out, bool skipIncludes) const override;
    int getSectionCount() const override { return static_cast<int>(m_Sections.size()); }
    std::pair<std::string, boost::shared_ptr<ISection>> getSection(int index) const override;

    virtual ~ConfigurationImpl() = default;
    // The static empty section's pointer when missing.
    virtual ISection* getSectionPtr(const std::string& name) const;

    // Takes over, as the very same objects, every section of other whose name this
    // configuration lacks; sections present in both are left as they are.
    QEL_EXPORT void add(const boost::shared_ptr<IConfiguration>& other);

private:
    using Sections =
        std::map<std::string, boost::shared_ptr<ISection>, strings::CaseInsensitiveComparer>;

    Sections m_Sections;
};

}  // namespace qel::base::config
