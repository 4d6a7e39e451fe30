#pragma once

#include <vector>

#include <boost/shared_ptr.hpp>

#include <qel/base/config/IConfiguration.h>

namespace qel::base::config::detail {

// The process-wide chain behind the static Configuration operations: element 0 is the main
// configuration, then the external ones in the order they were added.
using Chain = std::vector<boost::shared_ptr<IConfiguration>>;

Chain& chain();
// Creates the main configuration when the chain is empty.
void ensureMain();
// Replaces the merged view by one made from the chain as it is now.
void rebuildMergedView();

}  // namespace qel::base::config::detail
