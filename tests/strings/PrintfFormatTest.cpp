/*
 * Uses the C library's vsnprintf as the oracle for formatPrintf: no expected text is written down.
 * Each test passes formats to expectSame, which runs both functions on the same arguments and
 * compares return values and whole buffers. A format's result therefore follows the library the
 * test runs with.
 */
#include <gtest/gtest.h>

#include <limits.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>

#include <random>
#include <string>

#include "strings/PrintfFormat.h"

using qel::base::strings::formatPrintf;

namespace {

// Formats with both functions into buffers of `size` bytes and compares result and bytes.
void expectSame(size_t size, const char* format, ...) {
    char ours[1200];
    char theirs[1200];
    // The filler makes stray writes visible: all 1200 bytes are compared, including those behind
    // the terminator and beyond `size`, which must not exceed 1200.
    memset(ours, 'Q', sizeof ours);
    memset(theirs, 'Q', sizeof theirs);
    va_list a;
    va_list b;
    va_start(a, format);
    // Formatting consumes a va_list, so the second function needs its own copy, taken before the
    // first call.
    va_copy(b, a);
    const int n1 = formatPrintf(ours, size, format, a);
    const int n2 = vsnprintf(theirs, size, format, b);
    va_end(b);
    va_end(a);
    EXPECT_EQ(n1, n2) << format;
    EXPECT_EQ(std::string(ours, sizeof ours), std::string(theirs, sizeof theirs)) << format;
}

}  // namespace

TEST(PrintfFormat, FastConversionsMatchVsnprintf) {
    expectSame(1024, "value %d of %d", 7, 100);
    expectSame(1024, "%d %d %d %i", 0, -1, INT_MIN, INT_MAX);
    expectSame(1024, "%u %x %X", 0U, UINT_MAX, 0xABCDEFU);
    expectSame(1024, "%ld %lu %lx", LONG_MIN, ULONG_MAX, 0x1234UL);
    expectSame(1024, "%lld %llu %llX", LLONG_MIN, ULLONG_MAX, 0xFEDCBA9876543210ULL);
    expectSame(1024, "%zu %zd %zx", SIZE_MAX, static_cast<ssize_t>(-5), static_cast<size_t>(255));
    expectSame(1024, "%s|%s|%c%c", "text", static_cast<const char*>(nullptr), 'a', 'Z');
    expectSame(1024, "100%% %s%%", "done");
    expectSame(1024, "");
    expectSame(1024, "no conversions at all");
    // The zero byte lands inside the text; comparing by buffer size rather than as C strings keeps
    // " inside" under test.
    expectSame(1024, "nul char [%c] inside", 0);
    expectSame(1024, "äöü %s €", "ß");
}

TEST(PrintfFormat, EverythingElseIsLeftToVsnprintf) {
    expectSame(1024, "%5d|%-5d|%05d|%+d|% d|%#x", 1, 2, 3, 4, 5, 6);
    // A star takes an argument of its own: 4 is the width for 7, and 2 cuts "xyz" to "xy".
    // Miscounting them would shift the arguments that follow.
    expectSame(1024, "%.3s|%10s|%*d|%.*s", "abcdef", "r", 4, 7, 2, "xyz");
    expectSame(1024, "%f %e %g %p", 1.5, 2.5e10, 0.1, reinterpret_cast<void*>(0x1234));
    expectSame(1024, "%hd %hhu %o %jd", 70000, 300, 8, static_cast<intmax_t>(-3));
    expectSame(1024, "%ls|%lc", L"wide", static_cast<wint_t>(L'w'));
    expectSame(1024, "trailing %");
    expectSame(1024, "%q %k");
}

TEST(PrintfFormat, TextThatDoesNotFitIsCutAndCountedLikeVsnprintf) {
    const std::string big(2000, 'x');
    expectSame(1024, "%s", big.c_str());
    // Of the 1027 characters, 1023 fit: the y's and the digit 1. The return value is still 1027,
    // the full length.
    expectSame(1024, "%s%d", std::string(1022, 'y').c_str(), 12345);
    expectSame(8, "%d%d", 1234, 5678);
    expectSame(1, "%s", "a");
    expectSame(5, "abcd");
    expectSame(5, "abcde");
}

TEST(PrintfFormat, RandomValuesMatchVsnprintf) {
    // The fixed seed repeats the same values on every run. The longest possible line has 69
    // characters, while 64 bytes hold 63 and the terminator, so cutting can occur here too.
    std::mt19937_64 random(12345);
    for (int i = 0; i < 2000; ++i) {
        const long long a = static_cast<long long>(random());
        const unsigned long long b = random();
        const int c = static_cast<int>(random());
        expectSame(64, "%lld:%llx:%d:%u:%X", a, b, c, static_cast<unsigned>(c),
                   static_cast<unsigned>(b));
    }
}
