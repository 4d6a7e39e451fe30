#pragma once

#include <stdlib.h>

#include <optional>
#include <string>

namespace qel::test {

// Sets (or, with nullopt, unsets) an environment variable for the life of a scope and then
// restores what was there before.
class ScopedEnv {
public:
    ScopedEnv(const char* name, std::optional<std::string> value) : m_Name(name) {
        if (const char* old = ::getenv(name))
            m_Saved = old;
        if (value)
            ::setenv(name, value->c_str(), 1);
        else
            ::unsetenv(name);
    }
    ~ScopedEnv() {
        if (m_Saved)
            ::setenv(m_Name.c_str(), m_Saved->c_str(), 1);
        else
            ::unsetenv(m_Name.c_str());
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::string m_Name;
    std::optional<std::string> m_Saved;
};

}  // namespace qel::test
