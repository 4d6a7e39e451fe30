#include "os/ReadSection.h"

#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <atomic>

namespace qel::base::os {

namespace {

// Spins of a waiting writer before it starts to sleep between looks.
constexpr int kYieldsBeforeSleeping = 64;
constexpr long kSleepNs = 50000;

// One per thread that has entered a section, on a cache line of its own. Slots are never freed
// (a thread that ends gives its slot to the next new thread), so a writer can walk the list
// without a lock while threads come and go.
struct alignas(64) Slot {
    // 0 outside a section; inside, the epoch current when the outermost section began.
    std::atomic<uint64_t> epoch{0};
    std::atomic<bool> used{true};
    // Nesting depth; only the owning thread touches it.
    unsigned int depth = 0;
    Slot* next = nullptr;
};

// Constant-initialised and never destroyed: threads may enter sections while the process exits.
std::atomic<Slot*> g_Slots{nullptr};
std::atomic<uint64_t> g_Epoch{1};
// Sections of threads that have already given their slot back (logging from thread-local
// destructors); they hold up every grace period while they last.
std::atomic<unsigned int> g_Late{0};

// Marks a thread whose slot has been given back.
Slot g_Gone;

// Initial-exec: the library is loaded with the program, and the section's cost is mostly this.
thread_local Slot* t_Slot __attribute__((tls_model("initial-exec"))) = nullptr;
thread_local unsigned int t_LateDepth __attribute__((tls_model("initial-exec"))) = 0;

// Gives the thread's slot back when the thread ends.
struct SlotRelease {
    void touch() {}
    ~SlotRelease() {
        Slot* slot = t_Slot;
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
        t_Slot = &g_Gone;
    }
};
thread_local SlotRelease t_Release;

// In the child of fork() the other threads are gone, and with them their sections.
void forgetOtherThreads() {
    for (Slot* slot = g_Slots.load(std::memory_order_acquire); slot != nullptr; slot = slot->next) {
        if (slot == t_Slot)
            continue;
        slot->depth = 0;
        slot->epoch.store(0, std::memory_order_relaxed);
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
    t_Slot = slot;
    t_Release.touch();
    return slot;
}

bool over(uint64_t ticket, const Slot* skip) {
    const unsigned int ownLate = skip != nullptr && t_LateDepth != 0 ? 1 : 0;
    if (g_Late.load(std::memory_order_seq_cst) > ownLate)
        return false;
    for (Slot* slot = g_Slots.load(std::memory_order_acquire); slot != nullptr; slot = slot->next) {
        if (slot == skip)
            continue;
        const uint64_t epoch = slot->epoch.load(std::memory_order_seq_cst);
        if (epoch != 0 && epoch < ticket)
            return false;
    }
    return true;
}

}  // namespace

ReadSection::ReadSection() {
    Slot* slot = t_Slot;
    if (slot == nullptr)
        slot = claimSlot();
    if (slot == &g_Gone) {
        if (t_LateDepth++ == 0)
            g_Late.fetch_add(1, std::memory_order_seq_cst);
        return;
    }
    // The exchange orders the epoch before every load that follows (the pointers read in the
    // section); a writer that starts a grace period after it sees this section.
    if (slot->depth++ == 0)
        slot->epoch.exchange(g_Epoch.load(std::memory_order_acquire), std::memory_order_seq_cst);
}

ReadSection::~ReadSection() {
    Slot* slot = t_Slot;
    if (slot == &g_Gone) {
        if (--t_LateDepth == 0)
            g_Late.fetch_sub(1, std::memory_order_release);
        return;
    }
    if (--slot->depth == 0)
        slot->epoch.store(0, std::memory_order_release);
}

uint64_t startGracePeriod() {
    return g_Epoch.fetch_add(1, std::memory_order_seq_cst) + 1;
}

bool gracePeriodOver(uint64_t ticket) {
    return over(ticket, nullptr);
}

bool gracePeriodOverForOthers(uint64_t ticket) {
    return over(ticket, t_Slot);
}

void waitForReaders() {
    const uint64_t ticket = startGracePeriod();
    const Slot* own = t_Slot;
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
    const Slot* slot = t_Slot;
    if (slot == &g_Gone)
        return t_LateDepth != 0;
    return slot != nullptr && slot->depth != 0;
}

}  // namespace qel::base::os
