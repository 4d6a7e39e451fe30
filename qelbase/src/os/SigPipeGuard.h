#pragma once

#include <errno.h>
#include <signal.h>

namespace qel::base::os {

// A write into a FIFO whose reader has gone raises SIGPIPE, which kills a process that keeps
// the default action. For the life of the guard SIGPIPE is blocked on the calling thread; when
// the guard ends, the signal that the guarded writes raised is taken back and the thread's mask
// restored, so the process sees neither the signal nor a change of its own signal handling.
// A SIGPIPE that was already pending (the application blocks the signal itself) is left alone.
//
// The guard costs two system calls (block, restore); looking for the raised signal costs a
// third, which is paid only when a guarded write reported EPIPE through failed().
class SigPipeGuard {
public:
    SigPipeGuard();
    ~SigPipeGuard();
    // A guarded write failed with `error` (errno); EPIPE means it raised SIGPIPE.
    void failed(int error) {
        if (error == EPIPE)
            m_Raised = true;
    }
    SigPipeGuard(const SigPipeGuard&) = delete;
    SigPipeGuard& operator=(const SigPipeGuard&) = delete;

private:
    sigset_t m_Previous;
    bool m_WasPending;
    bool m_Raised;
};

}  // namespace qel::base::os
