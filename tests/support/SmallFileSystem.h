#pragma once

#include <sched.h>
#include <stddef.h>
#include <sys/mount.h>

#include <string>

namespace qel::test {

// Mounts a tmpfs of `bytes` bytes on `dir` in a mount namespace of the calling process's own, so
// that nothing outside sees it and it goes with the process. For a child process only (see
// runInChild): the process leaves the mount namespace it shared with its parent. False when
// the process may not (no CAP_SYS_ADMIN); the caller then skips or falls back to a file size
// limit.
inline bool mountSmallTmpfs(const std::string& dir, size_t bytes) {
    if (::unshare(CLONE_NEWNS) != 0)
        return false;
    if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return false;
    const std::string options = "size=" + std::to_string(bytes);
    return ::mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) == 0;
}

}  // namespace qel::test
