#pragma once

#include <string>
#include <vector>

namespace qel::base::os {

// Path manipulation with "/" as separator ("\\" is read as "/" when splitting).
class Path {
public:
    Path() = delete;

    // dir keeps its trailing "/"; ext starts at the last "." of the whole path (so
    // "/etc/app.d/file" has the extension ".d/file"). All three are "" for an empty path.
    static void split(const std::string& path, std::string& dir, std::string& base,
                      std::string& ext);
    static bool isAbsolute(const std::string& path);
    // a and b with one "/" between them (one trailing "/" of a and one leading "/" of b
    // dropped), or none when b starts with "." (base name and extension) unless b is a relative
    // path such as "./x" or "../x".
    static std::string join(const std::string& a, const std::string& b);
    // "" for no parts, else the first part with every further part appended.
    static std::string join(const std::vector<std::string>& parts);
    // In place: a, a "/" unless a is empty or ends with one, and b without its leading "/".
    static void append(std::string& a, const std::string& b);
    static void append(std::string& a, const std::vector<std::string>& parts);
    // The MIME type of the file's extension (ignoring case); "application/octet-stream" for
    // unknown extensions.
    static std::string getMimeType(const std::string& path);
};

}  // namespace qel::base::os
