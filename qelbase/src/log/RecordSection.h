#pragma once

#include <stdint.h>

#include <atomic>
#include <chrono>
#include <string>

#include <boost/shared_ptr.hpp>

#include <qel/base/log/DltTender.pb.h>

namespace qel::base::log {

// Lifetime of the objects the record path reads without a lock or a reference count (the
// installed registry, the active message logger, the identity strings, the streams behind the
// queue).
//
// Readers: every record runs inside a RecordSection. Entering and leaving cost a thread-local
// increment and one store each; no lock, no locked instruction, no system call. Sections nest
// (a record logged from inside a message logger).
//
// Writers: an object the record path may be reading is first unpublished (its pointer replaced
// under "LogMutex"), then handed to retireAfterRecords(), which destroys it once every record
// that was running when it was unpublished has ended. The writer's membarrier(2) orders the
// readers' plain stores against its own reads, so the readers need no fence of their own.
// When records do not end within the bound (a callback that blocks), the object is kept and
// released by a later retirement or at exit instead of waiting for ever; so nothing grows with
// the number of start operations while records keep flowing.

namespace detail {

struct ReaderSlot {
    // Odd while the owning thread is inside a record; advanced on every entry and exit.
    std::atomic<uint64_t> state{0};
    std::atomic<bool> owned{false};
    ReaderSlot* next = nullptr;

    // Touched by the owning thread only.
    uint32_t depth = 0;
    unsigned long threadId = 0;  // pthread_self() of the owner
    // The strings and the tender of the record the owner is delivering, reused so that a text
    // record allocates nothing in steady state. A record logged from inside a message logger
    // (re-entry on the same thread) finds them busy and takes its own.
    bool busy = false;
    std::string text;
    std::string note;
    NDltTender::DltTender tender;
};

ReaderSlot* acquireReaderSlot();
extern bool g_ReaderFence __attribute__((visibility("hidden")));
extern thread_local ReaderSlot* t_ReaderSlot
    __attribute__((tls_model("initial-exec"), visibility("hidden")));

}  // namespace detail

class RecordSection {
public:
    RecordSection() noexcept {
        detail::ReaderSlot* slot = detail::t_ReaderSlot;
        if (__builtin_expect(slot == nullptr, 0))
            slot = detail::acquireReaderSlot();
        m_Slot = slot;
        if (slot != nullptr && slot->depth++ == 0) {
            slot->state.store(slot->state.load(std::memory_order_relaxed) + 1,
                              std::memory_order_relaxed);
            if (__builtin_expect(detail::g_ReaderFence, 0))
                std::atomic_thread_fence(std::memory_order_seq_cst);
            else
                std::atomic_signal_fence(std::memory_order_seq_cst);
        }
    }
    ~RecordSection() {
        detail::ReaderSlot* slot = m_Slot;
        if (slot != nullptr && --slot->depth == 0) {
            slot->state.store(slot->state.load(std::memory_order_relaxed) + 1,
                              std::memory_order_release);
        }
    }
    RecordSection(const RecordSection&) = delete;
    RecordSection& operator=(const RecordSection&) = delete;

    // The calling thread's slot; null before its first record.
    static detail::ReaderSlot* slot() { return detail::t_ReaderSlot; }

    // Whether the calling thread is inside a record now.
    static bool active() {
        const detail::ReaderSlot* slot = detail::t_ReaderSlot;
        return slot != nullptr && slot->depth != 0;
    }

private:
    detail::ReaderSlot* m_Slot;
};

// Waits until every record that is running now has ended; false when that did not happen
// within `timeout`, and at once when the calling thread is itself inside a record (it may hold
// what is being retired further up its stack).
bool waitForRecordsInFlight(std::chrono::milliseconds timeout);

// Destroys `object` (drops this reference) once no record that may have read it runs any more;
// see above. The caller has unpublished it already and holds no lock.
void retireAfterRecords(boost::shared_ptr<void> object);

// Releases what earlier retirements had to keep, waiting at most `timeout`; true when nothing is
// kept any more. Called at exit.
bool releaseRetired(std::chrono::milliseconds timeout);

}  // namespace qel::base::log
