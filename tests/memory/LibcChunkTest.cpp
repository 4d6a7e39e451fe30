// The allocator's reading of the C library's chunk sizes against the C library's own
// malloc_usable_size. This executable does not interpose the allocator, so malloc_usable_size
// here is the C library's.

#include <malloc.h>
#include <cstddef>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "memory/LibcChunk.h"

extern "C" {
void* __libc_malloc(size_t size) noexcept;
void* __libc_calloc(size_t count, size_t size) noexcept;
void* __libc_realloc(void* ptr, size_t size) noexcept;
void* __libc_memalign(size_t alignment, size_t size) noexcept;
void __libc_free(void* ptr) noexcept;
}

namespace qel::base::memory {
namespace {

TEST(LibcChunk, UsableSizeIsTheCLibrarysForEveryKindOfChunk) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "malloc_usable_size is the sanitizer's here, not the C library's";
#else
    struct Block {
        std::string what;
        void* block;
    };
    std::vector<Block> blocks;
    // From the thread cache, the bins, the top of the heap, and mapped on their own (above the
    // mapping threshold of 128 KiB, and far above it).
    for (const std::size_t size :
         {std::size_t{0}, std::size_t{1}, std::size_t{24}, std::size_t{25}, std::size_t{1000},
          std::size_t{100000}, std::size_t{200000}, std::size_t{64} << 20}) {
        blocks.push_back({"malloc " + std::to_string(size), __libc_malloc(size)});
        blocks.push_back({"calloc " + std::to_string(size), __libc_calloc(1, size)});
    }
    void* small = __libc_malloc(40);
    blocks.push_back({"realloc grown", __libc_realloc(small, 5000)});
    void* large = __libc_malloc(300000);
    blocks.push_back({"realloc shrunk", __libc_realloc(large, 150000)});
    for (const std::size_t alignment : {std::size_t{64}, std::size_t{4096}}) {
        blocks.push_back(
            {"memalign " + std::to_string(alignment), __libc_memalign(alignment, 100)});
    }
    for (const Block& b : blocks) {
        ASSERT_NE(b.block, nullptr) << b.what;
        EXPECT_EQ(detail::libcUsableSize(b.block), malloc_usable_size(b.block)) << b.what;
    }
    for (const Block& b : blocks) {
        __libc_free(b.block);
    }
#endif
}

}  // namespace
}  // namespace qel::base::memory
