#pragma once

#include <stdint.h>

namespace qel::base::os {

// The bytes of a TCP connection's own stream that the peer has acknowledged so far, the SYN
// counted as one; false when the kernel does not tell (before Linux 4.1).
bool acknowledgedBytes(int fd, uint64_t& bytes);

}  // namespace qel::base::os
