#pragma once

#include <iosfwd>
#include <map>
#include <string>

#include <boost/shared_ptr.hpp>

#include <qel/base/basics/Export.h>
#include <qel/base/config/IConfiguration.h>
#include <qel/base/config/Section.h>
#include <qel/base/strings/CaseInsensitiveComparer.h>

namespace qel::base::config {

// A handle on one configuration, and (static part) the process-wide chain of configurations:
// the library's main configuration first, then those the application registers with
// setPointer. Library code reads its settings through findSection, a merged view in which a
// section resolves to the first configuration in the chain that has it.
//
// Nothing here is synchronised: loads, clear, setPointer and removePointer must not run
// concurrently with each other or with lookups.
class QEL_EXPORT Configuration {
public:
    using SectionMap =
        std::map<std::string, boost::shared_ptr<Section>, strings::CaseInsensitiveComparer>;

    explicit Configuration(boost::shared_ptr<IConfiguration> configuration);

    Section getSection(const std::string& name) const;
    bool containsSection(const std::string& name) const;
    const boost::shared_ptr<IConfiguration>& get() const { return m_Configuration; }

    // The section from the merged view; the shared empty section when there is none. The
    // reference stays valid for the life of the process: when the chain changes it shows the
    // section of that name in the new view, or an empty one while there is none.
    static Section& findSection(const std::string& name);
    // The merged view as of its last rebuild (empty before the first one).
    static boost::shared_ptr<const SectionMap> sections();
    static bool hasSection(const std::string& name);

    // These work on the main configuration and then rebuild the merged view.
    static void loadFile(const std::string& path, bool binary);
    static void loadString(const std::string& text);
    static void load(std::istream& in, bool emptyForUnresolved, bool expandEnvironment);
    static void parseCommandLine(int argc, char** argv, bool emptyForUnresolved,
                                 bool expandEnvironment);
    static void clear();
    static void print(std::ostream& out, bool skipIncludes);
    static void dump();

    // Appends an external configuration; false when it is already in the chain.
    static bool setPointer(boost::shared_ptr<IConfiguration> configuration);
    static void removePointer(boost::shared_ptr<IConfiguration> configuration);
    // A new configuration holding the sections of the whole chain, first one winning.
    static boost::shared_ptr<IConfiguration> snapshot();
    static boost::shared_ptr<IConfiguration> getMain();

private:
    boost::shared_ptr<IConfiguration> m_Configuration;
};

}  // namespace qel::base::config
