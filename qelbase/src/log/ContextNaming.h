#pragma once

#include <stdint.h>

#include <string>

namespace qel::base::log::naming {

// A context name from a run-time type name: demangled, templates and parameter lists
// simplified, trailing '*' and all blanks removed. On a demangling failure the raw name is used
// and one line goes to std::cerr.
std::string prepareTypeName(const char* rawName);

// Drops template arguments (keeping "<>") and parenthesised parts such as
// "(anonymous namespace)::".
std::string simplify(const std::string& name);

// The four printable context-id characters of a hash, lowest six bits first.
std::string contextId(uint32_t hash);

}  // namespace qel::base::log::naming
