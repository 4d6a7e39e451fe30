/*
 * Creates and removes a uniquely named directory, and reads and writes whole files as raw bytes.
 */
#include "support/TempDir.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace qel::test {

TempDir::TempDir(const char* stem) {
    const char* base = ::getenv("TMPDIR");
    // An empty TMPDIR counts as unset. With TMPDIR=/var/tmp and stem "qel-daemon" the pattern is
    // /var/tmp/qel-daemon-XXXXXX.
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/" + stem + "-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    // mkdtemp() replaces the X characters in place, so it needs a writable buffer that ends in
    // NUL.
    buffer.push_back('\0');
    if (::mkdtemp(buffer.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed for " + pattern);
    m_Path = buffer.data();
}

TempDir::~TempDir() {
    // With an error code remove_all() reports a failed removal there instead of throwing a
    // filesystem error out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(m_Path, ignored);
}

std::string TempDir::file(const std::string& name) const {
    return m_Path + "/" + name;
}

std::string TempDir::write(const std::string& name, const std::string& bytes) const {
    const std::string path = file(name);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    return path;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace qel::test
