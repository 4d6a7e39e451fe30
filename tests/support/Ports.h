#pragma once

namespace qel::test {

// A TCP port on 127.0.0.1 that was free a moment ago (0 when none could be found). Callers that
// start a server on it retry on a collision.
unsigned short freeLoopbackPort();

}  // namespace qel::test
