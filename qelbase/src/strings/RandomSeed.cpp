// Seeds the C library's random generator once at library load (used by
// StringUtil::randomizeTemplate).
#include <stdint.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

namespace qel::base::strings {

namespace {

inline uint32_t fold(uintptr_t value) {
    return static_cast<uint32_t>(static_cast<uint64_t>(value) ^
                                 (static_cast<uint64_t>(value) >> 32));
}

inline uint32_t rotateRight25(uint32_t value) {
    return (value >> 25) | (value << 7);
}

const char s_Anchor = 0;

// Mixes the time, a stack address, a fresh heap address, two addresses inside the library and
// the argument, so that processes started at the same second still differ.
bool seedRandom(uint32_t argument) {
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    int onStack = 0;
    void* onHeap = malloc(1);
    const uintptr_t heapAddress = reinterpret_cast<uintptr_t>(onHeap);
    free(onHeap);
    const uint32_t inputs[] = {
        static_cast<uint32_t>(now.tv_sec),
        static_cast<uint32_t>(now.tv_nsec),
        fold(reinterpret_cast<uintptr_t>(&onStack)),
        fold(heapAddress),
        fold(reinterpret_cast<uintptr_t>(&seedRandom)),
        fold(reinterpret_cast<uintptr_t>(&s_Anchor)),
        argument,
    };
    uint32_t seed = 0;
    for (const uint32_t input : inputs) {
        seed = rotateRight25(seed) ^ input;
    }
    srand(seed);
    return true;
}

const bool s_Seeded = seedRandom(static_cast<uint32_t>(getpid()));

}  // namespace

}  // namespace qel::base::strings
