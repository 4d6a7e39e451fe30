#include "VersionText.h"

#include <qel/base/version/BuildInfo.h>

namespace qel::tools {

std::string versionText(const char* tool) {
    // The first line in the GNU form "PROGRAM (PACKAGE) VERSION", which help2man reads.
    return std::string(tool) + " (qel logging) " QEL_TOOLS_LIBRARY_VERSION
                               "\nrelease tag " QEL_BUILD_RELEASE_TAG
                               ", revision " QEL_BUILD_REVISION "\n";
}

}  // namespace qel::tools
