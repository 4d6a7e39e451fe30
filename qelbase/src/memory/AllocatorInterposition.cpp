// The library's allocator functions. A process whose symbol lookup finds malloc, calloc, realloc,
// free and malloc_usable_size here (the library is preloaded, or loaded before the C library)
// routes all its heap traffic through them. With the memory tracker present every call is
// forwarded to it; otherwise the blocks come from the C library's internal allocator and are
// counted in the global record and, when the tracker provides per-thread records, in the
// allocating thread's.
//
// Everything here may run before any static constructor of the process, on any thread, inside
// other library code and inside the tracker: no lock, no allocation of its own (beyond the
// tracker's one-time record creation), and only constant-initialised state.
//
// Cost: a counter that only the calling thread writes is updated with a plain store; locked
// read-modify-write is left for counters that several threads write (a tracker record's release
// counters, which every thread that frees its blocks updates, and the shared stripes of the
// global record).

#include <malloc.h>
#include <pthread.h>
#include <unistd.h>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include <qel/base/basics/Export.h>
#include <qel/base/memory/AllocStatistic.h>

#include "memory/BlockFooter.h"
#include "memory/GlobalAllocStatistic.h"
#include "memory/LibcChunk.h"
#include "memory/OwnCounter.h"

extern "C" {
// The C library's allocator behind its own interposable entry points.
void* __libc_malloc(size_t size) noexcept;
void* __libc_calloc(size_t count, size_t size) noexcept;
void* __libc_realloc(void* ptr, size_t size) noexcept;
void __libc_free(void* ptr) noexcept;
void* __libc_memalign(size_t alignment, size_t size) noexcept;

// The memory tracker, linked weakly: each may be absent at run time and is tested before use.
__attribute__((weak, visibility("default"))) void* memtracker_malloc(size_t size);
__attribute__((weak, visibility("default"))) void* memtracker_calloc(size_t count, size_t size);
__attribute__((weak, visibility("default"))) void* memtracker_realloc(void* ptr, size_t size);
__attribute__((weak, visibility("default"))) void memtracker_free(void* ptr);
__attribute__((weak, visibility("default"))) void* thrmem_createAllocStatistic();
}

namespace qel::base::memory {
namespace {

using detail::kFooterMarker;
using detail::kTrackerRecordOffset;
using detail::libcUsableSize;
using detail::recordOwnAlloc;
using detail::recordOwnFree;
using Footer = detail::BlockFooter;

// Where a thread counts into the global record.
enum class SlotState : unsigned char {
    kNone,      // not decided yet: the next allocation tries to take a slot
    kClaiming,  // taking a slot right now (allocations made meanwhile use a shared stripe)
    kOwned,     // counts into its own slot
    kShared,    // counts into a shared stripe for good (no slot free, or the thread is ending)
};

struct ThreadState {
    // The thread's own slot of the global record; null while it has none.
    AllocStatistic* globalSlot;
    // The thread's statistic record inside the tracker's structure; null until attached.
    AllocStatistic* record;
    // The shared stripe of a thread without a slot, plus one; 0 until chosen.
    unsigned sharedStripe;
    SlotState slotState;
    // Set while the tracker creates this thread's record, so that its own allocations skip
    // attach; stays set when the creation failed, so that the thread never tries again.
    bool creating;
};

// Initial-exec TLS lives in the static TLS block that the C library sets up with the thread
// itself, and is reached with one thread-pointer-relative load. The default model of a shared
// library goes through __tls_get_addr, which may allocate the block on first access: malloc
// re-entering itself from inside its own bookkeeping.
thread_local ThreadState t_State __attribute__((tls_model("initial-exec"))) = {};

std::atomic<unsigned> g_NextSharedStripe{0};

// The key whose destructor gives a thread's slot back when the thread ends.
enum KeyState : int { kKeyUnset, kKeyCreating, kKeyReady, kKeyFailed };
std::atomic<int> g_SlotKeyState{kKeyUnset};
pthread_key_t g_SlotKey;

void releaseThreadSlot(void* slot) noexcept {
    ThreadState& state = t_State;
    state.globalSlot = nullptr;
    state.slotState = SlotState::kShared;
    globalAllocStatistic().releaseSlot(static_cast<AllocStatistic*>(slot));
}

// Creates the key on first use. kKeyCreating while another thread is creating it.
KeyState slotKey() noexcept {
    int state = g_SlotKeyState.load(std::memory_order_acquire);
    if (state == kKeyUnset) {
        if (g_SlotKeyState.compare_exchange_strong(state, kKeyCreating,
                                                   std::memory_order_acquire)) {
            state =
                pthread_key_create(&g_SlotKey, &releaseThreadSlot) == 0 ? kKeyReady : kKeyFailed;
            g_SlotKeyState.store(state, std::memory_order_release);
        }
    }
    return static_cast<KeyState>(state);
}

// Takes a slot of the global record for the calling thread: null while it has none.
AllocStatistic* takeGlobalSlot(ThreadState& state) noexcept {
    if (state.slotState != SlotState::kNone) {
        return nullptr;
    }
    const KeyState key = slotKey();
    if (key != kKeyReady) {
        if (key == kKeyFailed) {
            state.slotState = SlotState::kShared;
        }
        return nullptr;
    }
    // pthread_setspecific allocates for keys beyond the first few: such an allocation finds
    // this thread claiming and counts into a shared stripe.
    state.slotState = SlotState::kClaiming;
    AllocStatistic* slot = globalAllocStatistic().claimSlot();
    if (slot != nullptr && pthread_setspecific(g_SlotKey, slot) != 0) {
        globalAllocStatistic().releaseSlot(slot);
        slot = nullptr;
    }
    state.globalSlot = slot;
    state.slotState = slot != nullptr ? SlotState::kOwned : SlotState::kShared;
    return slot;
}

AllocStatistic& sharedStripe(ThreadState& state) noexcept {
    if (state.sharedStripe == 0) {
        state.sharedStripe =
            g_NextSharedStripe.fetch_add(1) % GlobalAllocStatistic::kSharedStripes + 1;
    }
    return globalAllocStatistic().sharedStripe(state.sharedStripe - 1);
}

// The first call of a thread and every call of a thread without a slot.
__attribute__((noinline)) void countGlobalWithoutSlot(ThreadState& state, const void* block,
                                                      std::size_t usable, bool alloc) noexcept {
    if (AllocStatistic* slot = takeGlobalSlot(state)) {
        alloc ? recordOwnAlloc(*slot, usable) : recordOwnFree(*slot, usable);
        return;
    }
    AllocStatistic& stripe = sharedStripe(state);
    alloc ? stripe.recordAlloc(block, usable) : stripe.recordFree(block, usable);
}

inline void countGlobalAlloc(const void* block, std::size_t usable) noexcept {
    ThreadState& state = t_State;
    if (__builtin_expect(state.globalSlot != nullptr, 1)) {
        recordOwnAlloc(*state.globalSlot, usable);
        return;
    }
    countGlobalWithoutSlot(state, block, usable, true);
}

inline void countGlobalFree(const void* block, std::size_t usable) noexcept {
    ThreadState& state = t_State;
    if (__builtin_expect(state.globalSlot != nullptr, 1)) {
        recordOwnFree(*state.globalSlot, usable);
        return;
    }
    countGlobalWithoutSlot(state, block, usable, false);
}

bool perThreadStatistics() noexcept {
    return thrmem_createAllocStatistic != nullptr;
}

unsigned char* footerAddress(void* block, std::size_t usable) noexcept {
    return static_cast<unsigned char*>(block) + usable - sizeof(Footer);
}

void writeFooter(void* block, std::size_t usable, AllocStatistic* owner) noexcept {
    const Footer footer{reinterpret_cast<std::uintptr_t>(block) ^ kFooterMarker, owner};
    std::memcpy(footerAddress(block, usable), &footer, sizeof(footer));
}

void clearFooter(void* block, std::size_t usable) noexcept {
    std::memset(footerAddress(block, usable), 0, sizeof(Footer));
}

// The record named by the block's footer, or null when the block carries none.
AllocStatistic* footerOwner(void* block, std::size_t usable) noexcept {
    if (usable < sizeof(Footer)) {
        return nullptr;
    }
    Footer footer;
    std::memcpy(&footer, footerAddress(block, usable), sizeof(footer));
    if (footer.tag != (reinterpret_cast<std::uintptr_t>(block) ^ kFooterMarker)) {
        return nullptr;
    }
    return footer.owner;
}

// Attaches the calling thread to its statistic record (created by the tracker on first use)
// and returns the request enlarged for a footer; size unchanged when the thread has no record
// or the enlarged size does not fit in size_t.
std::size_t attach(ThreadState& state, std::size_t size) noexcept {
    if (state.record == nullptr) {
        state.creating = true;
        void* structure = thrmem_createAllocStatistic();
        if (structure == nullptr) {
            return size;
        }
        state.creating = false;
        state.record = reinterpret_cast<AllocStatistic*>(static_cast<unsigned char*>(structure) +
                                                         kTrackerRecordOffset);
    }
    std::size_t adjusted = 0;
    if (__builtin_add_overflow(size, std::size_t{3}, &adjusted)) {
        return size;
    }
    adjusted &= ~std::size_t{3};
    if (__builtin_add_overflow(adjusted, sizeof(Footer), &adjusted)) {
        return size;
    }
    return adjusted;
}

std::size_t adjustedRequest(std::size_t size) noexcept {
    ThreadState& state = t_State;
    return perThreadStatistics() && !state.creating ? attach(state, size) : size;
}

// The C library's calloc clears only what may hold old data: a chunk freshly mapped from the
// kernel is zero already, and clearing it would make every one of its pages resident.
inline void* libcAlloc(std::size_t size, bool zero) noexcept {
    return zero ? __libc_calloc(1, size) : __libc_malloc(size);
}

// trackedAlloc with per-thread statistics on: the block may get a footer.
__attribute__((noinline)) void* trackedAllocWithFooter(std::size_t size, bool zero) noexcept {
    const std::size_t adjusted = adjustedRequest(size);
    void* block = libcAlloc(adjusted, zero);
    if (block == nullptr) {
        return nullptr;
    }
    const std::size_t usable = libcUsableSize(block);
    countGlobalAlloc(block, usable);
    if (adjusted > size) {
        AllocStatistic* record = t_State.record;
        writeFooter(block, usable, record);
        recordOwnAlloc(*record, usable);
    }
    return block;
}

// Aligned blocks are counted and carry footers like the others: they are released through free
// like the others, and a release of a block that was never counted would make the counts drift.
void* trackedAlignedAlloc(std::size_t alignment, std::size_t size) noexcept {
    const std::size_t adjusted = adjustedRequest(size);
    void* block = __libc_memalign(alignment, adjusted);
    if (block == nullptr) {
        return nullptr;
    }
    const std::size_t usable = libcUsableSize(block);
    countGlobalAlloc(block, usable);
    if (adjusted > size) {
        AllocStatistic* record = t_State.record;
        writeFooter(block, usable, record);
        recordOwnAlloc(*record, usable);
    }
    return block;
}

// Without per-thread statistics nothing but the global count is needed after the C library's
// call, and the common case stays free of register saves.
inline void* trackedAlloc(std::size_t size, bool zero) noexcept {
    if (perThreadStatistics()) {
        return trackedAllocWithFooter(size, zero);
    }
    void* block = libcAlloc(size, zero);
    if (block != nullptr) {
        countGlobalAlloc(block, libcUsableSize(block));
    }
    return block;
}

// Charges the release of a block to the record its footer names, if any.
__attribute__((noinline)) void releaseFromOwner(void* block, std::size_t usable) noexcept {
    if (AllocStatistic* owner = footerOwner(block, usable)) {
        // Any thread may release the owner's blocks: read-modify-write.
        owner->recordFree(block, usable);
        // The C library hands the memory out again: a footer left behind would charge the
        // owner a second time when a later block without footer ends at the same place.
        clearFooter(block, usable);
    }
}

inline void trackedFree(void* block) noexcept {
    if (block == nullptr) {
        return;
    }
    const std::size_t usable = libcUsableSize(block);
    countGlobalFree(block, usable);
    if (perThreadStatistics()) {
        releaseFromOwner(block, usable);
    }
    __libc_free(block);
}

void* trackedRealloc(void* block, std::size_t size) noexcept {
    if (block == nullptr) {
        return trackedAlloc(size, false);
    }
    if (size == 0) {
        trackedFree(block);
        return nullptr;
    }
    const std::size_t oldUsable = libcUsableSize(block);
    AllocStatistic* owner = nullptr;
    std::size_t adjusted = size;
    if (perThreadStatistics()) {
        owner = footerOwner(block, oldUsable);
        adjusted = adjustedRequest(size);
    }
    // The old footer is cleared before the C library may release or resize the block (it would
    // survive there and be taken for valid later) and put back when the block stays as it was.
    if (owner != nullptr) {
        clearFooter(block, oldUsable);
    }
    void* moved = __libc_realloc(block, adjusted);
    if (moved == nullptr) {
        if (owner != nullptr) {
            writeFooter(block, oldUsable, owner);
        }
        return nullptr;
    }
    const std::size_t newUsable = libcUsableSize(moved);
    if (moved == block && newUsable == oldUsable) {
        if (owner == nullptr) {
            return moved;
        }
        if (oldUsable - sizeof(Footer) >= size) {
            writeFooter(moved, newUsable, owner);
        } else {
            // The caller now owns the bytes of the old footer: the block leaves its owner's
            // record here instead of on release.
            owner->recordFree(block, oldUsable);
        }
        return moved;
    }
    countGlobalFree(block, oldUsable);
    if (owner != nullptr) {
        owner->recordFree(block, oldUsable);
    }
    countGlobalAlloc(moved, newUsable);
    if (adjusted > size) {
        AllocStatistic* record = t_State.record;
        writeFooter(moved, newUsable, record);
        recordOwnAlloc(*record, newUsable);
    }
    return moved;
}

// What the caller may use of a block: all of it but the footer.
std::size_t callerUsableSize(void* block) noexcept {
    const std::size_t usable = libcUsableSize(block);
    if (perThreadStatistics() && footerOwner(block, usable) != nullptr) {
        return usable - sizeof(Footer);
    }
    return usable;
}

}  // namespace
}  // namespace qel::base::memory

extern "C" {

QEL_EXPORT void* malloc(size_t size) noexcept {
    if (memtracker_malloc != nullptr) {
        return memtracker_malloc(size);
    }
    return qel::base::memory::trackedAlloc(size, false);
}

QEL_EXPORT void* calloc(size_t count, size_t size) noexcept {
    if (memtracker_calloc != nullptr) {
        return memtracker_calloc(count, size);
    }
    size_t total = 0;
    if (__builtin_mul_overflow(count, size, &total)) {
        errno = ENOMEM;
        return nullptr;
    }
    return qel::base::memory::trackedAlloc(total, true);
}

QEL_EXPORT void* realloc(void* ptr, size_t size) noexcept {
    if (memtracker_realloc != nullptr) {
        return memtracker_realloc(ptr, size);
    }
    return qel::base::memory::trackedRealloc(ptr, size);
}

QEL_EXPORT void free(void* ptr) noexcept {
    if (memtracker_free != nullptr) {
        memtracker_free(ptr);
        return;
    }
    qel::base::memory::trackedFree(ptr);
}

// The aligned forms. With the memory tracker present they stay with the C library, as the tracker
// has no aligned entry point.
QEL_EXPORT void* memalign(size_t alignment, size_t size) noexcept {
    if (memtracker_malloc != nullptr) {
        return __libc_memalign(alignment, size);
    }
    return qel::base::memory::trackedAlignedAlloc(alignment, size);
}

QEL_EXPORT void* aligned_alloc(size_t alignment, size_t size) noexcept {
    return memalign(alignment, size);
}

QEL_EXPORT int posix_memalign(void** result, size_t alignment, size_t size) noexcept {
    if (alignment == 0 || (alignment & (alignment - 1)) != 0 || alignment % sizeof(void*) != 0) {
        return EINVAL;
    }
    const int saved = errno;
    void* block = memalign(alignment, size);
    errno = saved;
    if (block == nullptr) {
        return ENOMEM;
    }
    *result = block;
    return 0;
}

QEL_EXPORT void* valloc(size_t size) noexcept {
    return memalign(static_cast<size_t>(::sysconf(_SC_PAGESIZE)), size);
}

QEL_EXPORT void* pvalloc(size_t size) noexcept {
    const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    size_t rounded = 0;
    if (__builtin_add_overflow(size, page - 1, &rounded)) {
        errno = ENOMEM;
        return nullptr;
    }
    return memalign(page, (rounded & ~(page - 1)) != 0 ? rounded & ~(page - 1) : page);
}

// A program may fill every byte that malloc_usable_size reports: the footer is not among them.
QEL_EXPORT size_t malloc_usable_size(void* ptr) noexcept {
    if (ptr == nullptr) {
        return 0;
    }
    return qel::base::memory::callerUsableSize(ptr);
}
}

// Programs and the C library reference malloc@GLIBC_2.2.5 (or the platform's equivalent). The
// dynamic linker binds such a reference only to an unversioned definition or one of that very
// version, so a malloc@@QEL_LOGGING_SH_1.0 would route nothing. "name@@" with an empty version
// makes these unversioned; the version script keeps their plain names out of the library's
// version node (every other export stays QEL_LOGGING_SH_1.0).
__asm__(".symver malloc, malloc@@");
__asm__(".symver calloc, calloc@@");
__asm__(".symver realloc, realloc@@");
__asm__(".symver free, free@@");
__asm__(".symver malloc_usable_size, malloc_usable_size@@");
__asm__(".symver memalign, memalign@@");
__asm__(".symver aligned_alloc, aligned_alloc@@");
__asm__(".symver posix_memalign, posix_memalign@@");
__asm__(".symver valloc, valloc@@");
__asm__(".symver pvalloc, pvalloc@@");
