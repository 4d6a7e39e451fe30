/*
 * Supplies the two log contexts of the configuration code as function-local statics, so concurrent
 * first calls still construct each context once.
 */
#include "config/ConfigLog.h"

#include <qel/base/config/Configuration.h>
#include <qel/base/config/Section.h>

namespace qel::base::config::detail {

log::Context& configurationLog() {
    static log::ContextStandard s_Log(typeid(Configuration), nullptr);
    return s_Log;
}

log::Context& sectionLog() {
    static log::ContextStandard s_Log(typeid(Section), nullptr);
    return s_Log;
}

}  // namespace qel::base::config::detail
