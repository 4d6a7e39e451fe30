// What the IPC fuzz targets share: quiet logging with their own settings, a watch on the
// largest allocation while an input is fed, and the split of an input into pieces.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>

#include <sanitizer/allocator_interface.h>
#include <sanitizer/common_interface_defs.h>

#include <boost/make_shared.hpp>

#include <qel/base/config/Configuration.h>
#include <qel/base/config/ConfigurationImpl.h>
#include <qel/base/log/IContext.h>
#include <qel/base/log/LogBag.h>
#include <qel/base/log/ProcessState.h>
#include "support/NullMessageLogger.h"

namespace qel::test::fuzz {

// Records go nowhere and the settings come from `settings` (an INI text).
inline void quietLogging(const char* settings) {
    using namespace qel::base;
    log::state::setOutputMask(log::IContext::DEFAULT_MASK & ~log::IContext::MASK_ECHO);
    log::LogBag::setIMessageLogger(boost::make_shared<NullMessageLogger>());
    auto configuration = boost::make_shared<config::ConfigurationImpl>();
    configuration->loadString(settings);
    config::Configuration::setPointer(configuration);
}

// The largest single allocation between begin() and end(); beyond `bound` the stack of the
// first such allocation is printed and end() stops the run.
class AllocationWatch {
public:
    static void install(size_t bound) {
        s_Bound = bound;
        __sanitizer_install_malloc_and_free_hooks(&onMalloc, &onFree);
    }
    static void begin() {
        s_Largest = 0;
        s_Watching = true;
    }
    static void end(const char* doing, size_t inputSize) {
        s_Watching = false;
        if (s_Largest > s_Bound) {
            fprintf(stderr, "allocation of %zu bytes while %s %zu input bytes\n", s_Largest, doing,
                    inputSize);
            abort();
        }
    }

private:
    static void onMalloc(const volatile void*, size_t size) {
        if (!s_Watching || size <= s_Largest)
            return;
        const bool firstBeyond = size > s_Bound && s_Largest <= s_Bound;
        s_Largest = size;
        if (firstBeyond)
            __sanitizer_print_stack_trace();
    }
    static void onFree(const volatile void*) {}

    static inline size_t s_Bound = 0;
    static inline size_t s_Largest = 0;
    static inline bool s_Watching = false;
};

// Calls `feed(piece, length, choice)` for consecutive pieces of `data` after its first byte,
// which seeds their sizes (1 to 64 bytes, now and then all that is left) and `choice`, a
// pseudo-random number the target may use to pick a receiver.
template <typename Feed>
void forEachPiece(const uint8_t* data, size_t size, Feed&& feed) {
    if (size == 0)
        return;
    uint32_t state = data[0] * 2654435761U + 1;
    const char* next = reinterpret_cast<const char*>(data + 1);
    size_t left = size - 1;
    while (left > 0) {
        state = state * 1103515245U + 12345U;
        size_t piece = ((state >> 16) % 64) + 1;
        if (((state >> 8) & 0xF) == 0)
            piece = left;
        piece = std::min(piece, left);
        feed(next, piece, state >> 4);
        next += piece;
        left -= piece;
    }
}

}  // namespace qel::test::fuzz
