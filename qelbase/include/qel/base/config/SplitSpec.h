#pragma once

#include <string>

namespace qel::base::config {

// How a setting is cut into parts: at every occurrence of separator; empty parts dropped when
// skipEmpty is set (tested before trimming); the others trimmed of the characters in trim at
// both ends (no trimming when trim is empty).
struct SplitSpec {
    explicit SplitSpec(const std::string& sep) : separator(sep) {}
    SplitSpec(const std::string& sep, bool skip) : separator(sep), skipEmpty(skip) {}
    SplitSpec(const std::string& sep, const std::string& trimChars)
        : separator(sep), trim(trimChars) {}
    // Without it a literal trim text would bind to the bool form.
    SplitSpec(const std::string& sep, const char* trimChars)
        : separator(sep), trim(trimChars != nullptr ? trimChars : "") {}
    SplitSpec(const std::string& sep, const std::string& trimChars, bool skip)
        : separator(sep), trim(trimChars), skipEmpty(skip) {}

    std::string separator;
    std::string trim;
    bool skipEmpty = false;
};

}  // namespace qel::base::config
