#include "log/output/KeptPieces.h"

#include "log/output/LogContentQueue.h"

namespace qel::base::log {

namespace {

// Drains this thread runs from inside a write: the pieces they send come back through write.
thread_local unsigned int t_Draining = 0;

}  // namespace

void KeptPieces::drain(LogContentQueue& queue, ILogStream* stream) {
    ++t_Draining;
    queue.drainInto(stream);
    --t_Draining;
}

void KeptPieces::sendKept(LogContentQueue* queue, ILogStream* stream) {
    if (!queue || t_Draining != 0)
        return;
    if (queue->queueSize() == 0) {
        // Nothing is kept while the stream is up: no later write needs to look again.
        m_Check.store(false);
        return;
    }
    drain(*queue, stream);
}

}  // namespace qel::base::log
