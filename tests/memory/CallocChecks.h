#pragma once

// Checks of calloc shared by the executables that run the allocator functions with and without
// per-thread statistics (with them, blocks carry a footer behind the caller's bytes).

#include <sys/mman.h>
#include <unistd.h>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "AllocProbe.h"

namespace qel::base::memory::test {

// Pages of [block, block + size) that are resident.
inline std::size_t residentPages(const void* block, std::size_t size) {
    const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    const std::uintptr_t begin = reinterpret_cast<std::uintptr_t>(block) & ~(page - 1);
    const std::uintptr_t end = reinterpret_cast<std::uintptr_t>(block) + size;
    std::vector<unsigned char> pages((end - begin + page - 1) / page);
    if (mincore(reinterpret_cast<void*>(begin), end - begin, pages.data()) != 0) {
        ADD_FAILURE() << "mincore failed: " << std::strerror(errno);
        return 0;
    }
    std::size_t resident = 0;
    for (const unsigned char p : pages) {
        resident += p & 1;
    }
    return resident;
}

// A huge calloc gets memory that the kernel has zeroed already: clearing it again would make
// all of it resident (and take as long as writing it).
inline void expectHugeCallocStaysUnresident() {
    constexpr std::size_t kSize = std::size_t{1} << 30;
    auto* block = static_cast<unsigned char*>(g_Calloc(1, kSize));
    if (block == nullptr) {
        GTEST_SKIP() << "no address space for 1 GiB";
    }
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    // The C library's chunk header, and the footer page when blocks carry one.
    EXPECT_LE(residentPages(block, kSize), 4u) << "of " << kSize / page;
    bool zero = true;
    for (std::size_t i = 0; i < kSize; i += 1 << 20) {
        zero = zero && block[i] == 0;
    }
    EXPECT_TRUE(zero);
    EXPECT_EQ(block[malloc_usable_size(block) - 1], 0);
    g_Free(block);
}

// Blocks of the sizes the C library serves from its thread cache, its bins, and the top of the
// heap, filled with a pattern up to every byte malloc_usable_size allows and released: calloc
// blocks of the same sizes, many of them reusing that memory, must read zero everywhere the
// caller may read.
inline void expectCallocClearsReusedBlocks() {
    constexpr unsigned kBlocks = 40;
    for (const std::size_t size : {std::size_t{24}, std::size_t{63}, std::size_t{1000},
                                   std::size_t{20000}, std::size_t{100000}}) {
        std::vector<void*> dirty;
        for (unsigned i = 0; i < kBlocks; ++i) {
            void* block = g_Malloc(size);
            ASSERT_NE(block, nullptr);
            std::memset(block, 0xAB, malloc_usable_size(block));
            dirty.push_back(block);
        }
        for (void* block : dirty) {
            g_Free(block);
        }
        std::vector<void*> cleared;
        for (unsigned i = 0; i < kBlocks; ++i) {
            auto* block = static_cast<unsigned char*>(g_Calloc(1, size));
            ASSERT_NE(block, nullptr);
            const std::size_t usable = malloc_usable_size(block);
            ASSERT_GE(usable, size);
            for (std::size_t b = 0; b < usable; ++b) {
                ASSERT_EQ(block[b], 0) << "size " << size << ", byte " << b << " of " << usable;
            }
            cleared.push_back(block);
        }
        for (void* block : cleared) {
            g_Free(block);
        }
    }
}

}  // namespace qel::base::memory::test
