// The version records of this library. Both tags live in this one unit so that their order of
// registration (and of destruction) is fixed.
#include <qel/base/version/BuildInfo.h>
#include <qel/base/version/Tag.h>

namespace qel::base::version {

namespace {

const Tag s_LoggingTag(Version(Version::LIBRARY, "qel_logging", QEL_BUILD_REVISION,
                               QEL_BUILD_RELEASE_TAG));
const Tag s_BaseTag(Version(Version::LIBRARY, "qelbase", QEL_BUILD_REVISION,
                            QEL_BUILD_RELEASE_TAG));

}  // namespace

}  // namespace qel::base::version
