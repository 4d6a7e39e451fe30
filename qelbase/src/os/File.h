#pragma once

#include <stdint.h>

#include <string>

namespace qel::base::os {

// Tests and operations on regular files. Failures are reported by the result only.
class File {
public:
    File() = delete;

    // True for an existing path that is not a directory.
    static bool exists(const std::string& path);
    // The size in bytes; -1 for an empty path or a failed stat.
    static int64_t size(const std::string& path);
    static bool remove(const std::string& path);
    // Renames from to to; an existing target, file or directory, is never replaced.
    static bool move(const std::string& from, const std::string& to);
    // Copies the bytes of from into to, replacing an existing file to (never a directory).
    static bool copy(const std::string& from, const std::string& to);
};

}  // namespace qel::base::os
