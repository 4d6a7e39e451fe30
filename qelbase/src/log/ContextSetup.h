#pragma once

#include <string>
#include <vector>

#include <qel/base/basics/Export.h>

namespace qel::base::log {

// Applies configured context definitions, each "pattern<blank or tab>mask" with the mask in
// hexadecimal, in order; an entry without a blank is logged at WARN and skipped. Then the
// definitions are re-applied to every known context.
QEL_EXPORT void applyContextDefinitions(const std::vector<std::string>& entries);

// Sets the eager-resolution switch; when it is on, resolves every context created before a
// registry existed. Empties the pending list either way.
QEL_EXPORT void resolvePendingContexts(bool eagerResolution);

// Reads a definition mask: hexadecimal ("%x", optional 0x), the default mask when unreadable.
QEL_EXPORT unsigned int parseDefinitionMask(const std::string& text);

}  // namespace qel::base::log
