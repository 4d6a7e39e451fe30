#pragma once

#include <strings.h>

#include <string>

namespace qel::base::strings {

// Strict weak ordering of names with ASCII case folding (strcasecmp in the C locale); orders
// every configuration name.
struct CaseInsensitiveComparer {
    bool operator()(const std::string& a, const std::string& b) const {
        return strcasecmp(a.c_str(), b.c_str()) < 0;
    }
};

}  // namespace qel::base::strings
