#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

#include <qel/base/basics/Export.h>

namespace qel::base::strings {

// Bob Jenkins' 1996 hash function (lookup2): hash(key, length, initval).
QEL_EXPORT uint32_t hash(const void* key, size_t length, uint32_t initval);

inline uint32_t hash(const std::string& text, uint32_t initval) {
    return hash(text.data(), text.size(), initval);
}

}  // namespace qel::base::strings
