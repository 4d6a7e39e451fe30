/*
 * Takes paths apart and puts them together as plain strings, without asking whether they exist.
 * The MIME lookup relies on split for the extension and then searches a fixed table. The two ways
 * of joining differ: join of two strings may leave out the separator before a ".", while append
 * and the join of a list, which is built on it, do not.
 */
#include "os/Path.h"

#include <map>

#include "strings/StringUtil.h"

namespace qel::base::os {

namespace {

const char kDefaultMimeType[] = "application/octet-stream";

// Built once on first use; the initialisation of a function-local static is thread-safe.
const std::map<std::string, std::string>& mimeTypes() {
    static const std::map<std::string, std::string> table{
        {".bin", "application/octet-stream"},
        {".txt", "text/plain"},
        {".json", "application/json"},
        {".csv", "text/csv"},
        {".bmp", "image/bmp"},
        {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},
        {".png", "image/png"},
        {".gif", "image/gif"},
        {".svg", "image/svg+xml"},
        {".ktx", "image/ktx"},
        {".tif", "image/tiff"},
        {".tiff", "image/tiff"},
    };
    return table;
}

}  // namespace

// The results are cleared before path is read, so path must not be the same string as dir, base or
// ext.
void Path::split(const std::string& path, std::string& dir, std::string& base, std::string& ext) {
    dir.clear();
    base.clear();
    ext.clear();
    if (path.empty()) {
        return;
    }
    std::string rest = strings::StringUtil::toUnixPath(path);
    // The extension is searched before the directory is separated.
    const size_t dot = rest.rfind('.');
    // The dot stays in ext, so "data/run.txt" gives "data/", "run" and ".txt", which add up to the
    // path again. A name such as ".profile" is all extension and leaves base empty.
    if (dot != std::string::npos) {
        ext = rest.substr(dot);
        rest.erase(dot);
    }
    const size_t slash = rest.rfind('/');
    if (slash == std::string::npos) {
        base = rest;
    } else {
        dir = rest.substr(0, slash + 1);
        base = rest.substr(slash + 1);
    }
}

bool Path::isAbsolute(const std::string& path) {
    return !path.empty() && path[0] == '/';
}

std::string Path::join(const std::string& a, const std::string& b) {
    if (a.empty()) {
        return b;
    }
    if (b.empty()) {
        return a;
    }
    std::string head = a;
    if (head.back() == '/') {
        head.pop_back();
    }
    // When b is just "/", tail is empty and the result is a with one "/" at its end.
    const std::string tail = b[0] == '/' ? b.substr(1) : b;
    // A second part starting with "." is joined without a separator (a base name and its
    // extension, name + ".txt"). Relative paths such as "./x" are therefore joined with
    // append(), which always separates.
    if (!tail.empty() && tail[0] == '.') {
        return head + tail;
    }
    return head + "/" + tail;
}

std::string Path::join(const std::vector<std::string>& parts) {
    if (parts.empty()) {
        return std::string();
    }
    std::string result = parts.front();
    for (size_t i = 1; i < parts.size(); ++i) {
        // The parts "logs" and ".cache" give "logs/.cache" here, where the join of two strings
        // gives "logs.cache".
        append(result, parts[i]);
    }
    return result;
}

void Path::append(std::string& a, const std::string& b) {
    if (!a.empty() && a.back() != '/') {
        a += '/';
    }
    // The leading "/" goes even when a is empty, so "" and "/x" give "x". An empty b still leaves
    // the separator: "a" becomes "a/".
    a.append(b, !b.empty() && b[0] == '/' ? 1 : 0, std::string::npos);
}

void Path::append(std::string& a, const std::vector<std::string>& parts) {
    for (const std::string& part : parts) {
        append(a, part);
    }
}

std::string Path::getMimeType(const std::string& path) {
    std::string dir;
    std::string base;
    std::string ext;
    split(path, dir, base, ext);
    const auto& table = mimeTypes();
    // The table's keys are lower case with their dot, so ".PNG" is found as ".png". A path without
    // a dot searches for "", which is no key, and gets the default.
    const auto found = table.find(strings::StringUtil::toLower(ext));
    return found == table.end() ? kDefaultMimeType : found->second;
}

}  // namespace qel::base::os
