#pragma once

#include <iosfwd>
#include <string>
#include <utility>

#include <boost/shared_ptr.hpp>

#include <qel/base/basics/Export.h>
#include <qel/base/config/ISection.h>

namespace qel::base::config {

// Sections by name, compared case-insensitively. Loads report problems to the log and go on.
// The slot order is part of the library's binary interface; the interface has no virtual
// destructor, so it is destroyed through the shared pointer that created it.
class IConfiguration {
public:
    // A new, empty configuration.
    QEL_EXPORT static boost::shared_ptr<IConfiguration> create();

    virtual void clear() = 0;
    // A shared empty section named "" for a missing one.
    virtual const boost::shared_ptr<ISection>& getSection(const std::string& name) const = 0;
    virtual bool hasSection(const std::string& name) const = 0;
    // Options "--key=value" and "--flag" into section "main"; true.
    virtual bool parseCommandLine(int argc, char** argv, bool emptyForUnresolved,
                                  bool expandEnvironment) = 0;
    // True when the file was read; binary expects a scrambled file.
    virtual bool loadFile(const std::string& path, bool binary) = 0;
    virtual bool loadString(const std::string& text) = 0;
    virtual bool load(std::istream& in, bool emptyForUnresolved, bool expandEnvironment) = 0;
    virtual void dump(bool withValues) const = 0;
    // The text form, readable again by the loads.
    virtual void print(std::ostream& out, bool skipIncludes) const = 0;
    virtual int getSectionCount() const = 0;
    // ("", null) when index is out of range.
    virtual std::pair<std::string, boost::shared_ptr<ISection>> getSection(int index) const = 0;

protected:
    ~IConfiguration() = default;
};

}  // namespace qel::base::config
