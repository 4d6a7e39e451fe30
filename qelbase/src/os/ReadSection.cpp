#include "os/ReadSection.h"

#include <linux/membarrier.h>
#include <pthread.h>
#include <sched.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

namespace qel::base::os {

namespace detail {

std::atomic<uint64_t> g_Epoch{1};
bool g_ReaderFence = true;
__thread ReadSlot* t_ReadSlot = nullptr;
ReadSlot g_Gone;

}  // namespace detail

namespace {

using Slot = detail::ReadSlot;
using detail::g_Epoch;
using detail::g_Gone;
using detail::g_ReaderFence;

// Spins of a waiting writer before it starts to sleep between looks.
constexpr int kYieldsBeforeSleeping = 64;
constexpr long kSleepNs = 50000;

// Constant-initialised and never destroyed: threads may enter sections while the process exits.
std::atomic<Slot*> g_Slots{nullptr};
// Sections of threads that have already given their slot back (logging from thread-local
// destructors); they hold up every grace period while they last.
std::atomic<unsigned int> g_Late{0};

// Whether readers must fence themselves because the expedited membarrier is not available.
// Registered while the library loads, before other threads enter sections.
bool registerMembarrier() {
    const long commands = ::syscall(SYS_membarrier, MEMBARRIER_CMD_QUERY, 0, 0);
    return commands >= 0 && (commands & MEMBARRIER_CMD_PRIVATE_EXPEDITED) != 0 &&
           ::syscall(SYS_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0, 0) == 0;
}

struct MembarrierAtLoad {
    MembarrierAtLoad() { g_ReaderFence = !registerMembarrier(); }
} s_MembarrierAtLoad;

// A full barrier on every running thread of the process: after it, a reader's section start is
// visible to this thread, or the reader's later loads see what this thread stored before.
void processBarrier() {
    if (g_ReaderFence || ::syscall(SYS_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, 0) != 0)
        std::atomic_thread_fence(std::memory_order_seq_cst);
}

thread_local unsigned int t_LateDepth __attribute__((tls_model("initial-exec"))) = 0;

// Gives the thread's slot back when the thread ends.
struct SlotRelease {
    void touch() {}
    ~SlotRelease() {
        Slot* slot = detail::t_ReadSlot;
        if (slot == nullptr || slot == &g_Gone)
            return;
        if (slot->depth != 0) {
            // Still inside: the rest of the section is counted as a late one.
            t_LateDepth = slot->depth;
            g_Late.fetch_add(1, std::memory_order_seq_cst);
        }
        slot->depth = 0;
        slot->epoch.store(0, std::memory_order_release);
        slot->used.store(false, std::memory_order_release);
        detail::t_ReadSlot = &g_Gone;
    }
};
thread_local SlotRelease t_Release;

// In the child of fork() the other threads are gone, and with them their sections.
void forgetOtherThreads() {
    for (Slot* slot = g_Slots.load(std::memory_order_acquire); slot != nullptr; slot = slot->next) {
        if (slot == detail::t_ReadSlot)
            continue;
        slot->depth = 0;
        slot->epoch.store(0, std::memory_order_relaxed);
        slot->parked.store(false, std::memory_order_relaxed);
        slot->used.store(false, std::memory_order_relaxed);
    }
    g_Late.store(t_LateDepth != 0 ? 1 : 0, std::memory_order_relaxed);
}

Slot* claimSlot() {
    static const int forkHandler = pthread_atfork(nullptr, nullptr, &forgetOtherThreads);
    (void)forkHandler;
    Slot* slot = nullptr;
    for (Slot* s = g_Slots.load(std::memory_order_acquire); s != nullptr; s = s->next) {
        bool free = false;
        if (!s->used.load(std::memory_order_relaxed) &&
            s->used.compare_exchange_strong(free, true, std::memory_order_acq_rel)) {
            slot = s;
            break;
        }
    }
    if (slot == nullptr) {
        slot = new Slot;
        Slot* head = g_Slots.load(std::memory_order_relaxed);
        do {
            slot->next = head;
        } while (!g_Slots.compare_exchange_weak(head, slot, std::memory_order_acq_rel));
    }
    detail::t_ReadSlot = slot;
    t_Release.touch();
    return slot;
}

bool over(uint64_t ticket, const Slot* skip, bool skipParked = false) {
    const unsigned int ownLate = skip != nullptr && t_LateDepth != 0 ? 1 : 0;
    if (g_Late.load(std::memory_order_seq_cst) > ownLate)
        return false;
    for (Slot* slot = g_Slots.load(std::memory_order_acquire); slot != nullptr; slot = slot->next) {
        if (slot == skip || (skipParked && slot->parked.load(std::memory_order_acquire)))
            continue;
        const uint64_t epoch = slot->epoch.load(std::memory_order_acquire);
        if (epoch != 0 && epoch < ticket)
            return false;
    }
    return true;
}

}  // namespace

void detail::enterSlow() {
    Slot* slot = t_ReadSlot;
    if (slot == nullptr)
        slot = claimSlot();
    if (slot == &g_Gone) {
        if (t_LateDepth++ == 0)
            g_Late.fetch_add(1, std::memory_order_seq_cst);
        return;
    }
    if (slot->depth++ == 0) {
        slot->epoch.store(g_Epoch.load(std::memory_order_acquire), std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_seq_cst);
    }
}

void detail::leaveSlow() {
    if (--t_LateDepth == 0)
        g_Late.fetch_sub(1, std::memory_order_release);
}

uint64_t startGracePeriod() {
    const uint64_t ticket = g_Epoch.fetch_add(1, std::memory_order_seq_cst) + 1;
    processBarrier();
    return ticket;
}

bool gracePeriodOver(uint64_t ticket) {
    return over(ticket, nullptr);
}

bool gracePeriodOverForOthers(uint64_t ticket) {
    return over(ticket, detail::t_ReadSlot);
}

bool gracePeriodOverForOthersAndParked(uint64_t ticket) {
    return over(ticket, detail::t_ReadSlot, true);
}

void waitForReaders() {
    const uint64_t ticket = startGracePeriod();
    const Slot* own = detail::t_ReadSlot;
    for (int looks = 0; !over(ticket, own); ++looks) {
        if (looks < kYieldsBeforeSleeping) {
            sched_yield();
        } else {
            const struct timespec pause = {0, kSleepNs};
            nanosleep(&pause, nullptr);
        }
    }
}

bool insideReadSection() {
    const Slot* slot = detail::t_ReadSlot;
    if (slot == &g_Gone)
        return t_LateDepth != 0;
    return slot != nullptr && slot->depth != 0;
}

}  // namespace qel::base::os
