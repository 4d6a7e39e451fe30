// A program that knows nothing of the library, started with the library preloaded: all its
// heap traffic, and the C library's own, must go through the library's allocator. The program
// reaches the statistics only by looking the entry point up at run time.

#include <dlfcn.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "AllocProbe.h"

namespace qel::base::memory::test {
namespace {

using GlobalCountsEntry = void (*)(QelAllocCounts*);

GlobalCountsEntry globalCountsEntry() {
    static const auto entry =
        reinterpret_cast<GlobalCountsEntry>(dlsym(RTLD_DEFAULT, "qel_memory_global_counts"));
    return entry;
}

Counts global() {
    QelAllocCounts counts;
    globalCountsEntry()(&counts);
    return countsOf(counts);
}

TEST(PreloadedAllocator, MallocResolvesToThePreloadedLibrary) {
    ASSERT_NE(globalCountsEntry(), nullptr) << "run with LD_PRELOAD=libqel_logging_sh.so";
    Dl_info info{};
    ASSERT_NE(dladdr(reinterpret_cast<void*>(g_Malloc), &info), 0);
    EXPECT_NE(std::strstr(info.dli_fname, "libqel_logging_sh"), nullptr) << info.dli_fname;
}

TEST(PreloadedAllocator, UsableSizeIsThePreloadedLibrarysAndLeavesTheFooterOut) {
    ASSERT_NE(globalCountsEntry(), nullptr);
    size_t (*volatile usableSize)(void*) = &malloc_usable_size;
    Dl_info info{};
    ASSERT_NE(dladdr(reinterpret_cast<void*>(usableSize), &info), 0);
    EXPECT_NE(std::strstr(info.dli_fname, "libqel_logging_sh"), nullptr) << info.dli_fname;

    // With the thread-record tracker preloaded beside the library, blocks carry a footer.
    // (Looked up first: a failed look-up allocates its error text.)
    const bool tracker = dlsym(RTLD_DEFAULT, "thrmem_createAllocStatistic") != nullptr;
    const Counts start = global();
    void* block = g_Malloc(10);
    const std::size_t usable = chunkUsable(block);
    EXPECT_EQ(hasAnyFooter(block), tracker);
    const std::size_t footer = tracker ? sizeof(detail::BlockFooter) : 0;
    const std::size_t reported = usableSize(block);
    EXPECT_EQ(reported, usable - footer);
    std::memset(block, 0x77, reported);
    g_Free(block);
    EXPECT_EQ(global() - start, (Counts{1, 1, usable, usable}));
}

TEST(PreloadedAllocator, ProgramAllocationsAreCounted) {
    ASSERT_NE(globalCountsEntry(), nullptr);
    const Counts start = global();
    void* block = g_Malloc(10);
    const std::size_t usable = chunkUsable(block);
    g_Free(block);
    EXPECT_EQ(global() - start, (Counts{1, 1, usable, usable}));
}

TEST(PreloadedAllocator, CLibraryAndCxxRuntimeAllocationsAreCounted) {
    ASSERT_NE(globalCountsEntry(), nullptr);

    Counts start = global();
    char* copy = strdup("copied inside the C library");
    EXPECT_EQ((global() - start).allocCount, 1u);
    std::free(copy);

    start = global();
    FILE* file = std::fopen("/dev/null", "r");
    ASSERT_NE(file, nullptr);
    EXPECT_GE((global() - start).allocCount, 1u);
    std::fclose(file);
    const Counts afterClose = global() - start;
    EXPECT_EQ(afterClose.allocCount, afterClose.freeCount);

    start = global();
    {
        const std::string text(200, 'x');
        // Keeps the compiler from eliding the string's allocation.
        asm volatile("" : : "r"(text.data()) : "memory");
    }
    EXPECT_EQ((global() - start).allocCount, 1u);
    EXPECT_EQ((global() - start).freeCount, 1u);
}

}  // namespace
}  // namespace qel::base::memory::test
