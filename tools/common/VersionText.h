#pragma once

#include <string>

namespace qel::tools {

// What `TOOL --version` prints: the tool and the library version it was built with, then the
// library's release tag and the source revision, as the library's version records carry them.
std::string versionText(const char* tool);

}  // namespace qel::tools
