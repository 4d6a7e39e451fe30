// Stand-in for the memory tracker's allocator: counts each forwarded call and serves it from
// the C library's internal allocator (calling malloc here would come straight back).

#include <atomic>
#include <cstddef>

#include "StandInTracker.h"

extern "C" {
void* __libc_malloc(size_t size) noexcept;
void* __libc_calloc(size_t count, size_t size) noexcept;
void* __libc_realloc(void* ptr, size_t size) noexcept;
void __libc_free(void* ptr) noexcept;
}

namespace {

std::atomic<unsigned long> g_Calls[kStandInCallKinds];

}  // namespace

extern "C" {

QEL_STANDIN_EXPORT void* memtracker_malloc(size_t size) {
    g_Calls[kStandInMalloc].fetch_add(1);
    return __libc_malloc(size);
}

QEL_STANDIN_EXPORT void* memtracker_calloc(size_t count, size_t size) {
    g_Calls[kStandInCalloc].fetch_add(1);
    return __libc_calloc(count, size);
}

QEL_STANDIN_EXPORT void* memtracker_realloc(void* ptr, size_t size) {
    g_Calls[kStandInRealloc].fetch_add(1);
    return __libc_realloc(ptr, size);
}

QEL_STANDIN_EXPORT void memtracker_free(void* ptr) {
    g_Calls[kStandInFree].fetch_add(1);
    __libc_free(ptr);
}

unsigned long standin_memtracker_calls(int kind) {
    return kind >= 0 && kind < kStandInCallKinds ? g_Calls[kind].load() : 0;
}
}
