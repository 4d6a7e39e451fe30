#pragma once

#include <string>

namespace qel::test {

// A fresh directory under $TMPDIR (or /tmp), removed with everything in it when the object goes.
class TempDir {
public:
    explicit TempDir(const char* stem = "qel-test");
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return m_Path; }
    // path() + "/" + name
    std::string file(const std::string& name) const;
    // Writes bytes to path()/name (replacing it) and returns the full path.
    std::string write(const std::string& name, const std::string& bytes) const;

private:
    std::string m_Path;
};

// The whole content of a file; empty when it cannot be read.
std::string readFile(const std::string& path);

}  // namespace qel::test
