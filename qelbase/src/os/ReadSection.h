#pragma once

#include <stdint.h>

#include <atomic>

namespace qel::base::os {

// Lets threads use shared objects without a lock or a shared counter, and lets the one who
// replaces such an object know when the old one is no longer in use.
//
// A thread marks the time it may hold pointers to shared objects with a ReadSection. Sections
// nest and cost a load and a plain store on the thread's own cache line when the outermost one
// begins and one plain store when it ends: no locked instruction, no system call. The writer
// pays instead: starting a grace period runs the expedited membarrier(2), which makes every
// running thread of the process execute a full barrier, so the readers' plain stores need no
// fence of their own. Where that call is not available (an old kernel, a seccomp filter), the
// readers fence themselves.
//
// A writer first makes the old object unreachable (publishes the new pointer with a release or
// sequentially consistent store), then asks for a grace period: once it is over, every thread
// that could have read the old pointer has left the section it read it in, and the old object
// may be released. Reads of published pointers inside a section are acquire loads.
//
// Thread safety: everything may be called from any thread. A thread that ends while inside a
// section, or that logs while its thread-local storage is being destroyed, is still accounted
// for. In the child of fork() only the forking thread is left, so the other threads' sections
// are forgotten there.
namespace detail {

// One per thread that has entered a section, on a cache line of its own. Slots are never freed
// (a thread that ends gives its slot to the next new thread), so a writer can walk the list
// without a lock while threads come and go.
struct alignas(64) ReadSlot {
    // 0 outside a section; inside, the epoch current when the outermost section began.
    std::atomic<uint64_t> epoch{0};
    std::atomic<bool> used{true};
    // Set while the thread waits inside its section holding none of the objects that grace
    // periods asked for with gracePeriodOverForOthersAndParked() guard.
    std::atomic<bool> parked{false};
    // Nesting depth; only the owning thread touches it.
    unsigned int depth = 0;
    ReadSlot* next = nullptr;
};

extern std::atomic<uint64_t> g_Epoch __attribute__((visibility("hidden")));
extern bool g_ReaderFence __attribute__((visibility("hidden")));
// Initial-exec: the library is loaded with the program, and the section's cost is mostly this.
// __thread, not thread_local: a plain pointer needs no initialiser, and other units then access
// it directly instead of through a wrapper that refers to one.
extern __thread ReadSlot* t_ReadSlot
    __attribute__((tls_model("initial-exec"), visibility("hidden")));

// The first section of a thread, and sections after the thread gave its slot back.
void enterSlow();
void leaveSlow();
// Marks a thread whose slot has been given back.
extern ReadSlot g_Gone __attribute__((visibility("hidden")));

}  // namespace detail

class ReadSection {
public:
    ReadSection() {
        detail::ReadSlot* slot = detail::t_ReadSlot;
        if (__builtin_expect(slot == nullptr || slot == &detail::g_Gone, 0)) {
            detail::enterSlow();
            return;
        }
        // The epoch is read with acquire, so no load of the section moves before it; the store
        // is plain, and a writer's membarrier orders it against the writer's own reads.
        if (slot->depth++ == 0) {
            slot->epoch.store(detail::g_Epoch.load(std::memory_order_acquire),
                              std::memory_order_relaxed);
            if (__builtin_expect(detail::g_ReaderFence, 0))
                std::atomic_thread_fence(std::memory_order_seq_cst);
            else
                std::atomic_signal_fence(std::memory_order_seq_cst);
        }
    }
    ~ReadSection() {
        detail::ReadSlot* slot = detail::t_ReadSlot;
        if (__builtin_expect(slot == &detail::g_Gone, 0)) {
            detail::leaveSlow();
            return;
        }
        if (--slot->depth == 0)
            slot->epoch.store(0, std::memory_order_release);
    }
    ReadSection(const ReadSection&) = delete;
    ReadSection& operator=(const ReadSection&) = delete;
};

// Starts a grace period and returns its ticket.
uint64_t startGracePeriod();
// True when every thread that was inside a section when the ticket was taken has left it.
bool gracePeriodOver(uint64_t ticket);
// The same, leaving out the calling thread's own section (for a caller that knows it holds
// nothing of what the ticket guards).
bool gracePeriodOverForOthers(uint64_t ticket);
// The same, leaving out as well the threads parked (ParkedReader) at the moment of the look: for
// objects a thread never holds while it is parked.
bool gracePeriodOverForOthersAndParked(uint64_t ticket);
// Starts a grace period and waits until it is over, except for the calling thread's own
// section: a thread that replaces an object while inside a section cannot wait for itself.
void waitForReaders();
// True while the calling thread is inside a section.
bool insideReadSection();

// Parks the calling thread's section for its lifetime: a thread that must wait inside a section
// for something that other threads' grace periods hold up (and holds none of the objects those
// guard) would otherwise keep them, and they it, waiting for ever. The owner of such objects
// checks with gracePeriodOverForOthersAndParked() under the same lock as the parked thread takes
// before it loads a pointer to them again (and must then find that the object may be gone).
class ParkedReader {
public:
    ParkedReader() : m_Slot(parkable()) {
        if (m_Slot != nullptr)
            m_Slot->parked.store(true, std::memory_order_release);
    }
    ~ParkedReader() {
        if (m_Slot != nullptr)
            m_Slot->parked.store(false, std::memory_order_release);
    }
    ParkedReader(const ParkedReader&) = delete;
    ParkedReader& operator=(const ParkedReader&) = delete;

private:
    static detail::ReadSlot* parkable() {
        detail::ReadSlot* slot = detail::t_ReadSlot;
        return slot == nullptr || slot == &detail::g_Gone ? nullptr : slot;
    }
    detail::ReadSlot* const m_Slot;
};

}  // namespace qel::base::os
