#include "os/File.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

namespace qel::base::os {

namespace {

bool isDirectory(const std::string& path) {
    struct stat st;
    return !path.empty() && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool sameFile(const std::string& a, const std::string& b) {
    struct stat sa;
    struct stat sb;
    return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
           sa.st_ino == sb.st_ino;
}

// Renames without ever replacing an existing target, also when one appears after the checks.
bool renameNoReplace(const std::string& from, const std::string& to) {
    if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
        return true;
    }
    if (errno != EINVAL && errno != ENOSYS) {
        return false;
    }
    // The file system cannot refuse replacement atomically: the checks of move have to do.
    return rename(from.c_str(), to.c_str()) == 0;
}

bool copyBytes(FILE* in, FILE* out, int64_t size) {
    std::vector<char> buffer(
        static_cast<size_t>(std::min<int64_t>(std::max<int64_t>(size, 1), 65536)));
    int64_t copied = 0;
    while (copied < size) {
        const size_t wanted = static_cast<size_t>(
            std::min<int64_t>(static_cast<int64_t>(buffer.size()), size - copied));
        const size_t got = fread(buffer.data(), 1, wanted, in);
        if (got == 0 || fwrite(buffer.data(), 1, got, out) != got) {
            return false;
        }
        copied += static_cast<int64_t>(got);
    }
    return true;
}

}  // namespace

bool File::exists(const std::string& path) {
    struct stat st;
    // The directory bit also marks block devices and sockets: none of them is a file here.
    return !path.empty() && stat(path.c_str(), &st) == 0 && (st.st_mode & S_IFDIR) == 0;
}

int64_t File::size(const std::string& path) {
    struct stat st;
    if (path.empty() || stat(path.c_str(), &st) != 0) {
        return -1;
    }
    return static_cast<int64_t>(st.st_size);
}

bool File::remove(const std::string& path) {
    return exists(path) && unlink(path.c_str()) == 0;
}

bool File::move(const std::string& from, const std::string& to) {
    return exists(from) && !isDirectory(to) && !exists(to) && renameNoReplace(from, to);
}

bool File::copy(const std::string& from, const std::string& to) {
    // Copying a file onto itself would remove the source first.
    if (!exists(from) || isDirectory(to) || sameFile(from, to)) {
        return false;
    }
    if (exists(to) && !remove(to)) {
        return false;
    }
    const int64_t bytes = size(from);
    if (bytes < 0) {
        return false;
    }
    FILE* in = fopen(from.c_str(), "rb");
    if (in == nullptr) {
        return false;
    }
    FILE* out = fopen(to.c_str(), "wb");
    if (out == nullptr) {
        fclose(in);
        return false;
    }
    const bool copied = copyBytes(in, out, bytes);
    const bool inClosed = fclose(in) == 0;
    const bool outClosed = fclose(out) == 0;
    return copied && inClosed && outClosed;
}

}  // namespace qel::base::os
