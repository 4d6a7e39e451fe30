#pragma once

#include <sys/types.h>

#include <stddef.h>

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
// Values expand %NAME% from the environment ("%%" is a "%", "%=HH%" the byte of two hex
// digits) and ${section.key} or ${key} from settings already loaded. In section "main" the keys
// include, config and bincfg (which expects a scrambled file) load a further file, relative to
// the including one.
//
// Hostile input meets bounds, each reported at ERROR, after which loading goes on: a line, a
// value after substitution, the bytes all substitutions of one load may produce, the nesting of
// includes and the number of files one load opens. Only regular files are read.
class __attribute__((visibility("hidden"))) ConfigurationImpl::Loader {
public:
    enum SubstResult { NOTHING = 0, RESOLVED = 1, UNRESOLVED = 2 };

    // Files from this size on are streamed through a decryption filter instead of read whole.
    static constexpr unsigned kBufferedLimit = 512 * 1024;
    // Longer lines (and command-line arguments) are skipped.
    static constexpr size_t kMaxLineSize = 2 * 1024 * 1024;
    // A longer value, as it is after substitution, is not stored.
    static constexpr size_t kMaxValueSize = 256 * 1024;
    // What the substitutions of one load (its includes with it) may insert in all; beyond it
    // values with references are not stored. Without it, short lines that each copy a large
    // value would multiply the input many thousand times.
    static constexpr size_t kMaxSubstitutedBytes = 16 * 1024 * 1024;
    // Includes nest at most this deep; deeper ones are refused.
    static constexpr int kMaxIncludeDepth = 16;
    // Files one load opens, the first one and every include together.
    static constexpr int kMaxFilesPerLoad = 256;

    explicit Loader(ConfigurationImpl* configuration);

    bool loadFile(const std::string& path, bool binary);
    // The open regular file fd of size bytes, read whole; false when it declines (too small,
    // unreadable, or binary without the signature) before anything was parsed.
    bool loadBuffered(int fd, unsigned size, bool binary);
    void load(std::istream& in);
    bool loadString(const std::string& text);
    bool load(std::istream& in, bool emptyForUnresolved, bool expandEnvironment);
    bool parseCommandLine(int argc, char** argv, bool emptyForUnresolved, bool expandEnvironment);

private:
    // What one load may still use, shared with the loaders of its includes.
    struct Budget {
        int filesOpened = 0;
        size_t substitutedBytes = 0;
        bool exhaustionReported = false;
    };

    // The loader of the file that includes this one's.
    Loader(ConfigurationImpl* configuration, Loader& parent);

    void processLine(const std::string& line);
    void processOption(const std::string& argument);
    void setValue(std::string key, std::string value, bool overwrite, bool storeAlways);
    // The value after both substitutions in value; false (and reported) when it grew beyond a
    // bound.
    bool substitute(const std::string& key, std::string& value, SubstResult& result);
    void include(const std::string& key, const std::string& path);
    ISection* getOrCreateSection(const std::string& name);
    std::string substituteEnvironment(const std::string& name, SubstResult& result);
    std::string substituteReference(const std::string& name, SubstResult& result);
    // The loader, this one or one that includes it, that reads the file (device, inode).
    const Loader* findReader(dev_t device, ino_t inode) const;
    // " line N file \"F\"", or " line N" without a file: where a message is about.
    std::string where() const;

    ConfigurationImpl* m_Configuration;
    bool m_EmptyForUnresolved = true;
    bool m_ExpandEnvironment = true;
    std::string m_FileName;
    int m_LineNumber = 0;
    ISection* m_CurrentSection;
    Loader* m_Parent = nullptr;
    int m_Depth = 0;
    bool m_HasFile = false;
    dev_t m_Device = 0;
    ino_t m_Inode = 0;
    Budget m_OwnBudget;
    Budget* m_Budget;
};

}  // namespace qel::base::config
