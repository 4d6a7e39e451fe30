// The library's allocator functions. A process whose symbol lookup finds malloc, calloc, realloc
// and free here (the library is preloaded, or loaded before the C library) routes all its heap
// traffic through them. With the memory tracker present every call is forwarded to it;
// otherwise the blocks come from the C library's internal allocator and are counted in the
// global record and, when the tracker provides per-thread records, in the allocating thread's.
//
// Everything here may run before any static constructor of the process, on any thread, inside
// other library code and inside the tracker: no lock, no allocation of its own (beyond the
// tracker's one-time record creation), and only constant-initialised state.

#include <malloc.h>
#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include <qel/base/basics/Export.h>
#include <qel/base/memory/AllocStatistic.h>
#include <qel/base/memory/GlobalAllocStatistic.h>

#include "memory/BlockFooter.h"

extern "C" {
// The C library's allocator behind its own interposable entry points.
void* __libc_malloc(size_t size) noexcept;
void* __libc_realloc(void* ptr, size_t size) noexcept;
void __libc_free(void* ptr) noexcept;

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
using Footer = detail::BlockFooter;

// Initial-exec TLS lives in the static TLS block that the C library sets up with the thread
// itself, and is reached with one thread-pointer-relative load. The default model of a shared
// library goes through __tls_get_addr, which may allocate the block on first access: malloc
// re-entering itself from inside its own bookkeeping.
thread_local AllocStatistic* t_Record __attribute__((tls_model("initial-exec"))) = nullptr;
// Set while the tracker creates this thread's record, so that its own allocations skip attach;
// stays set when the creation failed, so that the thread never tries again.
thread_local bool t_Creating __attribute__((tls_model("initial-exec"))) = false;

// The calling thread's stripe of the global record, plus one; 0 until its first call. Threads
// take the stripes in turn.
thread_local unsigned t_GlobalStripe __attribute__((tls_model("initial-exec"))) = 0;
std::atomic<unsigned> g_NextGlobalStripe{0};

AllocStatistic& globalRecord() noexcept {
    unsigned stripe = t_GlobalStripe;
    if (stripe == 0) {
        stripe = g_NextGlobalStripe.fetch_add(1) % GlobalAllocStatistic::kStripes + 1;
        t_GlobalStripe = stripe;
    }
    return globalAllocStatistic().stripe(stripe - 1);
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
std::size_t attach(std::size_t size) noexcept {
    if (t_Record == nullptr) {
        t_Creating = true;
        void* structure = thrmem_createAllocStatistic();
        if (structure == nullptr) {
            return size;
        }
        t_Creating = false;
        t_Record = reinterpret_cast<AllocStatistic*>(static_cast<unsigned char*>(structure) +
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
    return perThreadStatistics() && !t_Creating ? attach(size) : size;
}

void* trackedAlloc(std::size_t size, bool zero) noexcept {
    const std::size_t adjusted = adjustedRequest(size);
    void* block = __libc_malloc(adjusted);
    if (block == nullptr) {
        return nullptr;
    }
    const std::size_t usable = malloc_usable_size(block);
    globalRecord().recordAlloc(block, usable);
    if (zero) {
        std::memset(block, 0, usable);
    }
    if (adjusted > size) {
        writeFooter(block, usable, t_Record);
        t_Record->recordAlloc(block, usable);
    }
    return block;
}

void trackedFree(void* block) noexcept {
    if (block == nullptr) {
        return;
    }
    const std::size_t usable = malloc_usable_size(block);
    globalRecord().recordFree(block, usable);
    if (perThreadStatistics()) {
        if (AllocStatistic* owner = footerOwner(block, usable)) {
            owner->recordFree(block, usable);
            // The C library hands the memory out again: a footer left behind would charge the
            // owner a second time when a later block without footer ends at the same place.
            clearFooter(block, usable);
        }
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
    const std::size_t oldUsable = malloc_usable_size(block);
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
    const std::size_t newUsable = malloc_usable_size(moved);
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
    globalRecord().recordFree(block, oldUsable);
    if (owner != nullptr) {
        owner->recordFree(block, oldUsable);
    }
    globalRecord().recordAlloc(moved, newUsable);
    if (adjusted > size) {
        writeFooter(moved, newUsable, t_Record);
        t_Record->recordAlloc(moved, newUsable);
    }
    return moved;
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
}

// Programs and the C library reference malloc@GLIBC_2.2.5 (or the platform's equivalent). The
// dynamic linker binds such a reference only to an unversioned definition or one of that very
// version, so a malloc@@QEL_LOGGING_SH_1.0 would route nothing. "name@@" with an empty version
// makes these four unversioned; the version script keeps their plain names out of the
// library's version node (every other export stays QEL_LOGGING_SH_1.0).
__asm__(".symver malloc, malloc@@");
__asm__(".symver calloc, calloc@@");
__asm__(".symver realloc, realloc@@");
__asm__(".symver free, free@@");
