#pragma once

#include <memory>
#include <string>

#include <boost/shared_ptr.hpp>

#include <qel/base/basics/Export.h>
#include <qel/base/config/IConfiguration.h>

namespace qel::base::config {

// The built-in configuration, which IConfiguration::create returns: sections by name, ordered
// case-insensitively. Each load runs a fresh Loader over this object.
class QEL_EXPORT ConfigurationImpl : public IConfiguration {
public:
    class Loader;

    ConfigurationImpl();
    ConfigurationImpl(const ConfigurationImpl&) = delete;
    ConfigurationImpl& operator=(const ConfigurationImpl&) = delete;

    void clear() override;
    const boost::shared_ptr<ISection>& getSection(const std::string& name) const override;
    bool hasSection(const std::string& name) const override;
    bool parseCommandLine(int argc, char** argv, bool emptyForUnresolved,
                          bool expandEnvironment) override;
    bool loadFile(const std::string& path, bool binary) override;
    bool loadString(const std::string& text) override;
    bool load(std::istream& in, bool emptyForUnresolved, bool expandEnvironment) override;
    void dump(bool withValues) const override;
    void print(std::ostream& out, bool skipIncludes) const override;
    int getSectionCount() const override;
    // In logarithmic time, so that a walk over all indexes stays linear in the section count.
    std::pair<std::string, boost::shared_ptr<ISection>> getSection(int index) const override;

    virtual ~ConfigurationImpl();
    // The static empty section's pointer when missing.
    virtual ISection* getSectionPtr(const std::string& name) const;

    // Takes over, as the very same objects, every section of other whose name this
    // configuration lacks; sections present in both are left as they are.
    void add(const boost::shared_ptr<IConfiguration>& other);

private:
    struct Sections;

    std::unique_ptr<Sections> m_Sections;
};

}  // namespace qel::base::config
