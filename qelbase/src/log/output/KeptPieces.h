#pragma once

#include <atomic>

namespace qel::base::log {

class ILogStream;
class LogContentQueue;

// The ordering rule of the streams that can be disconnected (the TCP client and server
// streams): pieces the queue kept while the stream was down go out before any newer piece.
// After a connection the stream drains the queue; pieces that other threads wrote during that
// drain found the stream still down and were kept as well, so from then on every write first
// sends what is kept, until a write finds the queue empty.
class KeptPieces {
public:
    // From the end of a connection's drain: writes look for kept pieces again.
    void expect() { m_Check.store(true); }
    void forget() { m_Check.store(false); }

    // Before a write of `stream`, under the queue's mutex: sends what the queue still keeps.
    void sendFirst(LogContentQueue* queue, ILogStream* stream) {
        if (m_Check.load())
            sendKept(queue, stream);
    }

    // Drains the queue into `stream` on this thread, if it is still the queue's stream. The
    // pieces come back through the stream's write, which must not drain again from inside.
    static void drain(LogContentQueue& queue, ILogStream* stream);

private:
    void sendKept(LogContentQueue* queue, ILogStream* stream);

    std::atomic<bool> m_Check{false};
};

}  // namespace qel::base::log
