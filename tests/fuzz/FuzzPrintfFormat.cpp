// libFuzzer target for the record path's printf formatter: each input is read as a run of
// random formats with their arguments (strings/PrintfCases.h), each formatted by the formatter
// and by glibc's vsnprintf into buffers of a random size. Any difference in the result or the
// bytes stops the run with both texts and the shortest start of the format that differs.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include "strings/PrintfCases.h"

namespace {

// How many formats the run compared, told at its end.
uint64_t g_Cases = 0;

void tellCases() {
    fprintf(stderr, "fuzz_printf_format: %llu formats compared\n",
            static_cast<unsigned long long>(g_Cases));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace qel::test::printf_cases;
    static const bool told = atexit(tellCases) == 0;
    (void)told;
    static_assert(kCanBuildVaList, "the arguments' layout is written for x86-64");
    size_t at = 0;
    // As many input bytes as the bound needs, so that one byte steers one choice mostly.
    const auto pick = [&](uint64_t bound) -> uint64_t {
        uint64_t value = 0;
        for (uint64_t range = 1; range < bound && at < size; range <<= 8)
            value = (value << 8) | data[at++];
        return value % bound;
    };
    static Case c;
    while (at < size) {
        makeCase(c, pick);
        ++g_Cases;
        sameAsLibc(c, [&](int n1, int n2, const std::string& ours, const std::string& theirs) {
            fprintf(stderr, "format \"%s\" size %zu: %d \"%s\", vsnprintf %d \"%s\"\n  %s\n",
                    c.format.c_str(), c.size, n1, ours.c_str(), n2, theirs.c_str(),
                    firstDifference(c).c_str());
            abort();
        });
    }
    return 0;
}
