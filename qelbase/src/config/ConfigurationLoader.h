#pragma once

#include <fstream>
#include <istream>
#include <string>

#include <qel/base/config/ConfigurationImpl.h>

namespace qel::base::config {

// Turns configuration text into sections and values of one configuration. A loader lives for
// one load call; every include runs a nested loader on the same configuration.
//
// Syntax, one setting per line ("#" starts a comment anywhere):
//   [section]            following keys go to this section (initially "main")
//   key=value            set, replacing
//   key?=value           set only when the key is absent
//   key=?value           set only when every reference resolved and the value is not empty
//   key+=value           append a further entry
//   section.key=value    a key of another section
// Values expand %NAME% from the environment ("%%" is a "%") and ${section.key} or ${key}
// from settings already loaded. In section "main" the keys include, config and bincfg (which
// expects a scrambled file) load a further file, relative to the including one.
class ConfigurationImpl::Loader {
public:
    enum SubstResult { NOTHING = 0, RESOLVED = 1, UNRESOLVED = 2 };

    // Includes nest at most this deep; deeper ones are refused.
    static constexpr int MAX_INCLUDE_DEPTH = 16;
    // Files from this size on are streamed through a decryption filter instead of read whole.
    static constexpr unsigned BUFFERED_LIMIT = 512 * 1024;

    explicit Loader(ConfigurationImpl* configuration);

    bool loadFile(const std::string& path, bool binary);
    bool loadBuffered(std::ifstream& file, unsigned size, bool binary);
    void load(std::istream& in);
    bool loadString(const std::string& text);
    bool load(std::istream& in, bool emptyForUnresolved, bool expandEnvironment);
    bool parseCommandLine(int argc, char** argv, bool emptyForUnresolved, bool expandEnvironment);

private:
    // The loader of the file that includes this one's.
    Loader(ConfigurationImpl* configuration, const Loader& parent);

    void processLine(const std::string& line);
    void processOption(const std::string& argument);
    void setValue(std::string key, std::string value, bool overwrite, bool storeAlways);
    void include(const std::string& key, const std::string& path);
    ISection* getOrCreateSection(const std::string& name);
    std::string substituteEnvironment(const std::string& name, SubstResult& result);
    std::string substituteReference(const std::string& name, SubstResult& result);
    // Whether path names the file of this loader or of one that includes it.
    bool isBeingLoaded(const std::string& path) const;

    ConfigurationImpl* m_Configuration;
    bool m_EmptyForUnresolved = true;
    bool m_ExpandEnvironment = true;
    std::string m_FileName;
    int m_LineNumber = 0;
    ISection* m_CurrentSection;
    const Loader* m_Parent = nullptr;
    int m_Depth = 0;
};

}  // namespace qel::base::config
