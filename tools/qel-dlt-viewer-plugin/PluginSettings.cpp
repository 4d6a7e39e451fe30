/*
 * Finds out which descriptor sets a plugin should load and builds the type registry from them.
 * readSettings accepts a directory, a single descriptor set or a text file, and passes the last of
 * these to parseSettings; each way ends in paths appended to PluginSettings. buildTypes then loads
 * those paths on top of the built-in types. Errors are collected as text in `problems`, and
 * whatever could be used is kept. formatSettings writes the text form that parseSettings reads.
 */
#include "PluginSettings.h"

#include <dirent.h>
#include <errno.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <iterator>

#include "dltdecode/DescriptorTypes.h"
#include "dltdecode/TypeRegistry.h"

namespace qel::tools::viewer {

namespace {

constexpr const char* kDescriptorsKey = "descriptors";
// Decides which files of a directory are picked up, and also whether a path given directly is a
// set or a configuration file. The comparison is case-sensitive.
constexpr const char* kDescriptorSetSuffixes[] = {".desc", ".pb", ".protoset", ".binpb"};
// A configuration file is a few lines; anything this large is not one.
constexpr size_t kMaxSettingsBytes = size_t(1) << 20;

std::string_view trimmed(std::string_view s) {
    // The carriage return is included so that files with CRLF line ends parse the same.
    const char* const blanks = " \t\r";
    const size_t begin = s.find_first_not_of(blanks);
    if (begin == std::string_view::npos)
        return {};
    // In "  a b " the first non-blank is at 2 and the last at 4, so 3 characters remain and the
    // inner blank survives.
    return s.substr(begin, s.find_last_not_of(blanks) - begin + 1);
}

bool endsWith(const std::string& s, const char* suffix) {
    const size_t n = strlen(suffix);
    // The length test comes first, because the subtraction would wrap around for a name shorter
    // than the suffix.
    return s.size() >= n && s.compare(s.size() - n, n, suffix) == 0;
}

bool isDescriptorSetName(const std::string& path) {
    for (const char* suffix : kDescriptorSetSuffixes)
        if (endsWith(path, suffix))
            return true;
    return false;
}

std::string directoryOf(const std::string& path) {
    // "/etc/x.conf" gives "/etc", "/x.conf" gives "/" and a bare "x.conf" gives ".".
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string resolved(const std::string& path, const std::string& directory) {
    // With no directory given, a relative path stays as it is and depends on the process's working
    // directory.
    if (path.empty() || path[0] == '/' || directory.empty())
        return path;
    return directory + (directory.back() == '/' ? "" : "/") + path;
}

}  // namespace

std::string defaultSettingsPath(const std::string& home) {
    return home + "/.dlt/config/qel-dlt-viewer-plugin.conf";
}

bool parseSettings(std::string_view text, const std::string& directory, PluginSettings& settings,
                   std::vector<std::string>& problems) {
    // A bad line turns the result false but does not stop the loop, so the good lines around it
    // still take effect and every bad one is reported.
    bool ok = true;
    size_t number = 0;
    while (!text.empty()) {
        // Counted before blank lines and comments are skipped, so the number matches what an
        // editor shows.
        ++number;
        const size_t end = text.find('\n');
        // Without a newline `end` is npos; substr then takes the whole rest, and the next line
        // empties `text` to end the loop.
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        line = trimmed(line);
        if (line.empty() || line[0] == '#')
            continue;
        const std::string where = "line " + std::to_string(number) + ": ";
        // Splits at the first '=', so a file name may contain more of them: "descriptors =
        // a=b.desc" gives "a=b.desc".
        const size_t equals = line.find('=');
        if (equals == std::string_view::npos) {
            problems.push_back(where + "expected \"" + kDescriptorsKey + " = FILE\"");
            ok = false;
            continue;
        }
        const std::string_view key = trimmed(line.substr(0, equals));
        const std::string value(trimmed(line.substr(equals + 1)));
        if (key != kDescriptorsKey) {
            problems.push_back(where + "unknown setting \"" + std::string(key) + "\"");
            ok = false;
        } else if (value.empty()) {
            problems.push_back(where + "no file after \"" + kDescriptorsKey + " =\"");
            ok = false;
        } else {
            settings.descriptorSets.push_back(resolved(value, directory));
        }
    }
    return ok;
}

bool readSettings(const std::string& path, PluginSettings& settings,
                  std::vector<std::string>& problems) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
        problems.push_back("cannot read " + path + ": " + strerror(errno));
        return false;
    }
    if (S_ISDIR(st.st_mode)) {
        DIR* dir = ::opendir(path.c_str());
        if (!dir) {
            problems.push_back("cannot read " + path + ": " + strerror(errno));
            return false;
        }
        std::vector<std::string> sets;
        while (const dirent* entry = ::readdir(dir)) {
            // Copied at once, since the next readdir may overwrite the entry. Only the name is
            // tested, and subdirectories are not searched.
            const std::string name = entry->d_name;
            if (isDescriptorSetName(name))
                sets.push_back(resolved(name, path));
        }
        ::closedir(dir);
        // Directory order is arbitrary; a collision must resolve the same way every time.
        std::sort(sets.begin(), sets.end());
        // Appended after what `settings` already holds; nothing in this function clears it first.
        settings.descriptorSets.insert(settings.descriptorSets.end(), sets.begin(), sets.end());
        return true;
    }
    // Only the path is recorded here. The contents are not read until buildTypes, which reports a
    // file that cannot be used.
    if (isDescriptorSetName(path)) {
        settings.descriptorSets.push_back(path);
        return true;
    }
    // Checked before reading, because the whole file is loaded into one string below.
    if (static_cast<uint64_t>(st.st_size) > kMaxSettingsBytes) {
        problems.push_back(path + " is too large for a configuration file");
        return false;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        problems.push_back("cannot read " + path);
        return false;
    }
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> found;
    // Entries are resolved against the configuration file's own directory, so "a.desc" in
    // "/etc/x.conf" means "/etc/a.desc".
    const bool ok = parseSettings(text, directoryOf(path), settings, found);
    for (const std::string& problem : found)
        problems.push_back(path + ": " + problem);
    return ok;
}

std::string formatSettings(const PluginSettings& settings) {
    // The heading lines start with '#', which parseSettings skips when the text is read back.
    std::string out =
        "# qel dlt-viewer plugin: descriptor sets of application protobuf types\n"
        "# (protoc --include_imports --descriptor_set_out=FILE x.proto), one per line.\n";
    for (const std::string& path : settings.descriptorSets)
        out += std::string(kDescriptorsKey) + " = " + path + "\n";
    return out;
}

std::shared_ptr<const dltdecode::TypeRegistry> buildTypes(const PluginSettings& settings,
                                                          std::vector<std::string>& problems,
                                                          size_t& applicationTypes) {
    // The built-in types are there from the start, so the caller gets a usable registry even if
    // every descriptor set fails.
    auto registry =
        std::make_shared<dltdecode::TypeRegistry>(dltdecode::TypeRegistry::withBuiltinTypes());
    applicationTypes = 0;
    if (settings.descriptorSets.empty())
        return registry;
    dltdecode::DescriptorTypes descriptors;
    for (const std::string& path : settings.descriptorSets) {
        std::string error;
        // A set that fails to load is reported and passed over, and the remaining ones are still
        // added.
        if (!descriptors.addFile(path, error))
            problems.push_back(error);
    }
    // Runs once after all files have been added. The count covers only what the descriptor sets
    // contributed, and is 0 when none are configured.
    applicationTypes = descriptors.registerTypes(*registry, problems);
    return registry;
}

}  // namespace qel::tools::viewer
