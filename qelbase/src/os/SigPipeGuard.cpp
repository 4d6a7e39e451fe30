/*
 * Blocks SIGPIPE for the calling thread on construction; on destruction takes back a SIGPIPE only
 * if failed() saw EPIPE and none was pending at the start. Both ends must run on the same thread,
 * because pthread_sigmask changes only the caller's mask.
 */
#include "os/SigPipeGuard.h"

#include <pthread.h>
#include <time.h>

namespace qel::base::os {

namespace {

sigset_t pipeSignal() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    return set;
}

bool pipeSignalPending() {
    sigset_t pending;
    return sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
}

}  // namespace

SigPipeGuard::SigPipeGuard() : m_WasPending(false), m_Raised(false) {
    const sigset_t set = pipeSignal();
    pthread_sigmask(SIG_BLOCK, &set, &m_Previous);
    // Only a thread that had the signal blocked already can have one pending now.
    if (sigismember(&m_Previous, SIGPIPE) == 1)
        m_WasPending = pipeSignalPending();
}

SigPipeGuard::~SigPipeGuard() {
    if (m_Raised && !m_WasPending && pipeSignalPending()) {
        const sigset_t set = pipeSignal();
        // A zero timeout makes sigtimedwait a poll. It must precede the mask's restoration, which
        // would deliver the pending signal.
        const struct timespec noWait = {0, 0};
        sigtimedwait(&set, nullptr, &noWait);
    }
    pthread_sigmask(SIG_SETMASK, &m_Previous, nullptr);
}

}  // namespace qel::base::os
