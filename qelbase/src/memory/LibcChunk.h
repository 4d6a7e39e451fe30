#pragma once

#include <cstddef>
#include <cstring>

namespace qel::base::memory::detail {

// The usable size of a block of the C library's allocator: what its own malloc_usable_size
// answers. The library interposes malloc_usable_size (to keep its block footers out of what
// callers may use), and the C library exports its implementation under no other name, so the
// allocator reads the answer where the C library does: from the chunk's size word, the machine
// word just before the block. Its three low bits are flags; a chunk mapped on its own
// (IS_MMAPPED, bit 1) has a two-word header, every other chunk also owns the first word of the
// next chunk. This layout has not changed since the allocator's first release; a test compares
// it with the C library's answer for every kind of chunk. (Memory tagging, which changes it, is
// an AArch64 option that is off unless requested.)
inline std::size_t libcUsableSize(const void* block) noexcept {
    constexpr std::size_t kFlagBits = 7;
    constexpr std::size_t kIsMmapped = 2;
    std::size_t sizeWord = 0;
    std::memcpy(&sizeWord, static_cast<const unsigned char*>(block) - sizeof(sizeWord),
                sizeof(sizeWord));
    // One word of header, and a second one (IS_MMAPPED times half a word) for mapped chunks.
    const std::size_t mappedHeader = (sizeWord & kIsMmapped) * (sizeof(std::size_t) / kIsMmapped);
    return (sizeWord & ~kFlagBits) - sizeof(std::size_t) - mappedHeader;
}

}  // namespace qel::base::memory::detail
