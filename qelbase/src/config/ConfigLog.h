#pragma once

#include <qel/base/log/Context.h>

namespace qel::base::config::detail {

// The context of the configurations, their loaders and the process-wide chain, named
// "qel::base::config::Configuration". Created on first use, so that loads during the static
// initialisation of other units can log.
log::Context& configurationLog();
// The context of the sections, named after the Section type.
log::Context& sectionLog();

}  // namespace qel::base::config::detail
