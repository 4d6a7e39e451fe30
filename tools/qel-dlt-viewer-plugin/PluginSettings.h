#pragma once

#include <stddef.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qel::tools::dltdecode {
class TypeRegistry;
}

namespace qel::tools::viewer {

// What the plugin is configured with: descriptor sets (protoc --include_imports
// --descriptor_set_out=FILE x.proto) whose message types it decodes besides the library's own.
struct PluginSettings {
    std::vector<std::string> descriptorSets;  // absolute paths
};

// The configuration file used when the viewer names none: $HOME/.dlt/config/
// qel-dlt-viewer-plugin.conf, beside dlt-viewer's own config.ini.
std::string defaultSettingsPath(const std::string& home);

// Parses a configuration file's text: lines "descriptors = FILE" (repeatable; relative paths
// are taken from `directory`, the file's own), blank lines and comments starting with '#'.
// Problems (unknown keys, lines without '=', empty values) are appended with their line
// numbers; the other lines still count. False when there was any problem.
bool parseSettings(std::string_view text, const std::string& directory, PluginSettings& settings,
                   std::vector<std::string>& problems);

// Reads the settings from `path`, which the viewer hands over as the plugin's configuration:
// a configuration file as above, a descriptor set itself (named *.desc, *.pb, *.protoset or
// *.binpb), or a directory whose descriptor sets all count. False with the problems appended
// when it cannot be read or has bad lines.
bool readSettings(const std::string& path, PluginSettings& settings,
                  std::vector<std::string>& problems);

// The text of a configuration file that reads back as `settings`.
std::string formatSettings(const PluginSettings& settings);

// The library's own types and those of the descriptor sets. Sets that cannot be read or
// built and types whose id another type has are appended to `problems`; the rest still
// counts. `applicationTypes` tells how many types the sets added.
std::shared_ptr<const dltdecode::TypeRegistry> buildTypes(const PluginSettings& settings,
                                                          std::vector<std::string>& problems,
                                                          size_t& applicationTypes);

}  // namespace qel::tools::viewer
