#include "log/RecordSection.h"

#include <linux/membarrier.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include <qel/base/os/Mutex.h>

namespace qel::base::log {

namespace detail {

bool g_ReaderFence = true;
thread_local ReaderSlot* t_ReaderSlot = nullptr;

}  // namespace detail

namespace {

using detail::ReaderSlot;

// Slots are never freed: a thread that ends gives its slot back for the next thread to take, so
// the list is as long as the most threads that ever logged at once. No destructor runs at exit,
// so threads that still log while the process exits find it intact.
std::atomic<ReaderSlot*> s_Slots{nullptr};

// The expedited membarrier makes every running thread of the process execute a full barrier, so
// readers may use plain stores. Registered once while the library loads, before other threads
// log; without it (an old kernel, a seccomp filter) readers fence themselves.
bool registerMembarrier() {
    const long commands = ::syscall(SYS_membarrier, MEMBARRIER_CMD_QUERY, 0, 0);
    return commands >= 0 && (commands & MEMBARRIER_CMD_PRIVATE_EXPEDITED) != 0 &&
           ::syscall(SYS_membarrier, MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED, 0, 0) == 0;
}

struct MembarrierAtLoad {
    MembarrierAtLoad() { detail::g_ReaderFence = !registerMembarrier(); }
} s_MembarrierAtLoad;

void processBarrier() {
    if (detail::g_ReaderFence ||
        ::syscall(SYS_membarrier, MEMBARRIER_CMD_PRIVATE_EXPEDITED, 0, 0) != 0) {
        std::atomic_thread_fence(std::memory_order_seq_cst);
    }
}

// Set once the thread's own release has run: records logged by destructors that run after it
// (the main thread's static objects at exit) take a slot without giving it back.
thread_local bool t_SlotReleased = false;

// Gives the slot back when its thread ends.
struct SlotRelease {
    ReaderSlot* slot = nullptr;
    ~SlotRelease() {
        t_SlotReleased = true;
        if (slot == nullptr)
            return;
        detail::t_ReaderSlot = nullptr;
        slot->depth = 0;
        if (slot->state.load(std::memory_order_relaxed) & 1)
            slot->state.fetch_add(1, std::memory_order_release);
        slot->owned.store(false, std::memory_order_release);
    }
};
thread_local SlotRelease t_SlotRelease;

// In a forked child only the forking thread exists: the slots of the others are free, whatever
// they were doing when the parent forked.
void releaseOtherSlotsInChild() {
    for (ReaderSlot* slot = s_Slots.load(std::memory_order_acquire); slot; slot = slot->next) {
        if (slot == detail::t_ReaderSlot)
            continue;
        slot->depth = 0;
        if (slot->state.load(std::memory_order_relaxed) & 1)
            slot->state.fetch_add(1, std::memory_order_relaxed);
        slot->owned.store(false, std::memory_order_relaxed);
    }
}

struct ForkHandlerAtLoad {
    ForkHandlerAtLoad() { pthread_atfork(nullptr, nullptr, &releaseOtherSlotsInChild); }
} s_ForkHandlerAtLoad;

// Objects whose records had not ended when they were retired, with the mutex that guards them.
struct Kept {
    os::Mutex mutex{"RetiredObjects"};
    std::vector<boost::shared_ptr<void> > objects;
};

Kept& kept() {
    // Never destroyed: a retirement may happen while static objects are destroyed at exit.
    static Kept* const instance = new Kept;
    return *instance;
}

constexpr std::chrono::milliseconds kRetireWait{200};

}  // namespace

namespace {

ReaderSlot* claimSlot() {
    for (ReaderSlot* slot = s_Slots.load(std::memory_order_acquire); slot; slot = slot->next) {
        bool expected = false;
        if (!slot->owned.load(std::memory_order_relaxed) &&
            slot->owned.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) {
            return slot;
        }
    }
    ReaderSlot* slot = new ReaderSlot;
    slot->owned.store(true, std::memory_order_relaxed);
    ReaderSlot* head = s_Slots.load(std::memory_order_relaxed);
    do {
        slot->next = head;
    } while (!s_Slots.compare_exchange_weak(head, slot, std::memory_order_release,
                                            std::memory_order_relaxed));
    return slot;
}

}  // namespace

ReaderSlot* detail::acquireReaderSlot() {
    ReaderSlot* slot = claimSlot();
    // A forked child's only thread keeps the slot and the id of the thread that forked.
    slot->threadId = static_cast<unsigned long>(pthread_self());
    slot->busy = false;
    t_ReaderSlot = slot;
    if (!t_SlotReleased)
        t_SlotRelease.slot = slot;
    return slot;
}

bool waitForRecordsInFlight(std::chrono::milliseconds timeout) {
    if (RecordSection::active())
        return false;
    processBarrier();
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (ReaderSlot* slot = s_Slots.load(std::memory_order_acquire); slot; slot = slot->next) {
        const uint64_t seen = slot->state.load(std::memory_order_acquire);
        if ((seen & 1) == 0)
            continue;
        unsigned int spins = 0;
        while (slot->state.load(std::memory_order_acquire) == seen) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            if (++spins < 64)
                std::this_thread::yield();
            else
                std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
    }
    return true;
}

namespace {

size_t keptCount() {
    Kept& store = kept();
    os::ScopedLock lock(store.mutex);
    return store.objects.size();
}

// Takes the first `count` kept objects, the ones that were kept before a wait began.
std::vector<boost::shared_ptr<void> > takeKept(size_t count) {
    Kept& store = kept();
    os::ScopedLock lock(store.mutex);
    std::vector<boost::shared_ptr<void> > taken(
        std::make_move_iterator(store.objects.begin()),
        std::make_move_iterator(store.objects.begin() + static_cast<std::ptrdiff_t>(count)));
    store.objects.erase(store.objects.begin(),
                        store.objects.begin() + static_cast<std::ptrdiff_t>(count));
    return taken;
}

}  // namespace

void retireAfterRecords(boost::shared_ptr<void> object) {
    const size_t before = keptCount();
    std::vector<boost::shared_ptr<void> > release;
    if (waitForRecordsInFlight(kRetireWait)) {
        release = takeKept(before);
    } else if (object) {
        Kept& store = kept();
        os::ScopedLock lock(store.mutex);
        store.objects.push_back(std::move(object));
    }
    // Destructors run here, outside every lock: they may log.
    release.clear();
    object.reset();
}

bool releaseRetired(std::chrono::milliseconds timeout) {
    const size_t before = keptCount();
    if (before == 0)
        return true;
    if (!waitForRecordsInFlight(timeout))
        return false;
    takeKept(before).clear();
    return keptCount() == 0;
}

}  // namespace qel::base::log
