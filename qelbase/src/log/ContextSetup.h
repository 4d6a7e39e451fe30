#pragma once

#include <string>
#include <vector>

namespace qel::base::log {

class ContextImplementation;

// Applies configured context definitions, each "pattern<blank or tab>mask" with the mask in
// hexadecimal, in order; an entry without a blank is logged at WARN and skipped. Then the
// definitions are re-applied to every known context.
void applyContextDefinitions(const std::vector<std::string>& entries);

// Sets the eager-resolution switch; when it is on, resolves every context created before a
// registry existed. Empties the pending list either way.
void resolvePendingContexts(bool eagerResolution);

// Moves the contexts that wait for a registry into `out`. Caller holds LogMutex.
void takePendingContexts(std::vector<ContextImplementation*>& out);

// Reads a definition mask: hexadecimal ("%x", optional 0x), the default mask when unreadable.
unsigned int parseDefinitionMask(const std::string& text);

}  // namespace qel::base::log
