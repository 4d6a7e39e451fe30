#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string_view>

namespace qel::tools::dltdecode {

// Bob Jenkins' 1996 hash (lookup2), hash(key, length, initval). Writers identify protobuf types,
// the tender and context ids by it; this is a transcription of the reference code of its own,
// so that a fault in the writer's copy shows up as a mismatch instead of agreeing with itself.
uint32_t lookup2(const void* key, size_t length, uint32_t initval);

inline uint32_t lookup2(std::string_view text, uint32_t initval = 0) {
    return lookup2(text.data(), text.size(), initval);
}

// Id of a protobuf message type in binary records: lookup2 of its full name, seed 0.
inline uint32_t messageTypeId(std::string_view fullName) {
    return lookup2(fullName, 0);
}

}  // namespace qel::tools::dltdecode
