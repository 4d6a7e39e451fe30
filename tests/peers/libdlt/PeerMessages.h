#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

#include <qel/base/log/PerfLog.pb.h>

namespace qel::test {

// The protobuf record the libdlt peer application logs and its test expects: `size` bytes of
// name that do not compress (so that a large one is sent in fragments).
inline NPerfLog::StringLookup peerLookup(size_t size, uint32_t seed) {
    NPerfLog::StringLookup message;
    message.set_id(seed);
    std::string name(size, '\0');
    uint32_t state = seed * 2654435761U + 1;
    for (char& c : name) {
        state = state * 1664525U + 1013904223U;
        c = static_cast<char>(state >> 24);
    }
    message.set_name(name);
    return message;
}

}  // namespace qel::test
