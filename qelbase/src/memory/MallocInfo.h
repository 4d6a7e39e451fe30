#pragma once

#include <cstdint>

namespace qel::base::memory::detail {

// Heap totals of the C library's malloc_info XML report: the sums of the sizes of the
// <system type="current"> and <system type="max"> elements directly under <malloc>. The
// per-arena elements under <heap> repeat parts of the same totals and are not counted.
struct MallocInfoTotals {
    std::uint64_t current = 0;
    std::uint64_t max = 0;
};

// False when the text is not well-formed XML (totals stay 0).
bool parseMallocInfo(const char* xml, MallocInfoTotals& totals);

// Runs malloc_info and parses its report. False when the report could not be taken or parsed.
bool readMallocInfo(MallocInfoTotals& totals);

}  // namespace qel::base::memory::detail
