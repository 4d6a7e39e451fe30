#include <gtest/gtest.h>

#include <float.h>
#include <limits.h>
#include <math.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <wchar.h>

#include <random>
#include <string>

#include "strings/PrintfCases.h"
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

int callFormat(char* buffer, size_t size, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int n = formatPrintf(buffer, size, format, args);
    va_end(args);
    return n;
}

int vsnprintfLength(const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int n = vsnprintf(nullptr, 0, format, args);
    va_end(args);
    return n;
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

// Each row a conversion whose layout glibc decides in a way of its own; every one compared with
// vsnprintf. Floating digits are compared in the C locale the tests run in.
TEST(PrintfFormat, GlibcLayoutRulesMatchVsnprintf) {
    // Integers: precision against zero padding, the alternate forms, the sign flags.
    expectSame(1024, "%05d|%-05d|%05.3d|%0-5d|%+05d|% 05d", -42, -42, -42, 42, 42, 42);
    expectSame(1024, "%#o|%#.0o|%#.5o|%#o|%.0o|%#3o", 8U, 0U, 8U, 0U, 0U, 1U);
    expectSame(1024, "%#x|%#X|%#010x|%#-10x|%#.0x|%#x|%#08.3x", 255U, 255U, 255U, 255U, 0U, 0U,
               17U);
    expectSame(1024, "%+u|% x|%+o|%.0d|%.0u|%5.0d|", 5U, 5U, 5U, 0, 0U, 0);
    expectSame(1024, "%hhd %hd %hhu %hu %hhx", 300, 70000, -1, -1, 0x1FF);
    expectSame(1024, "%jd %zd %td %jx %Lx %qd", INTMAX_MIN, static_cast<ssize_t>(-1),
               static_cast<ptrdiff_t>(-9), UINTMAX_MAX, 0xABCULL, -3LL);
    expectSame(1024, "%b|%#b|%#B|%.8b|%#b|%hhb", 5U, 5U, 5U, 5U, 0U, 257U);
    // Widths and precisions from the arguments: a negative width left-justifies, a negative
    // precision is none.
    expectSame(1024, "%*d|%-*d|%0*d|%.*d|%*.*f|%.*s|", 6, 1, -6, 2, -6, 3, -2, 4, 9, 2, 3.14159, -1,
               "whole");
    expectSame(1024, "%*%|%d", 5, 7);
    // Characters and strings: never zero-padded; a null string is "(null)" only where the
    // precision lets all of it show.
    expectSame(1024, "%05s|%-5s|%05c|%-3c|%.2s|%5.1s|", "ab", "ab", 'x', 'y', "abc", "abc");
    expectSame(1024, "%s|%.5s|%.6s|%8s|%-8.6s|", static_cast<const char*>(nullptr),
               static_cast<const char*>(nullptr), static_cast<const char*>(nullptr),
               static_cast<const char*>(nullptr), static_cast<const char*>(nullptr));
    // Pointers: %#lx with the sign flags kept, "(nil)" whatever the precision.
    const void* ptr = reinterpret_cast<void*>(0x12abU);
    expectSame(1024, "%p|%+p|% p|%010p|%.8p|%-10p|%#p", ptr, ptr, ptr, ptr, ptr, ptr, ptr);
    expectSame(1024, "%p|%.3p|%10p|%-10p|%010p", nullptr, nullptr, nullptr, nullptr, nullptr);
    // Percent signs ignore flags, width and length.
    expectSame(1024, "%5%|%-5%|%.3%|%l%|%hh%|%#05%");
}

TEST(PrintfFormat, FloatingConversionsMatchVsnprintf) {
    struct Row {
        const char* format;
        double value;
    };
    const Row rows[] = {
        // Ties round to even on the exact binary value; -0 keeps its sign.
        {"%.0f|%.0f|%.0f", 0.5},
        {"%.0f", 1.5},
        {"%.0f", 2.5},
        {"%.1f", 0.25},
        {"%.1f", 0.35},
        {"%.2f", 99.995},
        {"%f", -0.0},
        {"%+.0f", 0.4},
        {"% f", 1.0},
        {"%.3f", 1e-300},
        {"%f", 5e-324},
        {"%.20f", 0.1},
        {"%.30f", 1e-10},
        {"%.17f", 123456789.123456789},
        {"%f", 1e300},
        {"%.1100f", 5e-324},
        {"%f", DBL_MAX},
        {"%.19f", 0.999999999999999},
        {"%#.0f", 3.0},
        {"%#.0e", 1.0},
        {"%010.2f", -3.14159},
        {"%-10.2f|", 3.14159},
        {"%+010.3e", 12345.678},
        {"%e", 0.0},
        {"%E", 1e-310},
        {"%.0e", 2.5},
        {"%.900e", 1.1},
        {"%e", DBL_MAX},
        {"%.3e", 9.9995},
        {"%e", 1e100},
        // %g: the style by the exponent after rounding, trailing zeros only with '#'.
        {"%g", 100000.0},
        {"%g", 1000000.0},
        {"%g", 999999.5},
        {"%g", 0.0001},
        {"%g", 0.00001},
        {"%g", 0.0},
        {"%g", -0.0},
        {"%#g", 1.0},
        {"%#.3g", 0.0},
        {"%.0g", 0.5},
        {"%#.0g", 5.0},
        {"%G", 1e-10},
        {"%.10g", 1.0 / 3},
        {"%#.20g", 0.1},
        {"%.800g", 5e-324},
        {"%#.900g", 1.5},
        {"%#g", 999999.5},
        {"%#.5g", 99999.95},
        {"%#.2g", 99.5},
        {"%#.2g", 9.96},
        {"%#g", 0.00009999995},
        {"%#.1g", 9.5},
        {"%#.0g", 0.99999999},
        {"%#g", 1e15 - 0.4},
        {"%g", 123456789.0},
        {"%.17g", 0.1},
        {"%010g", -1.5},
        {"%-+10g|", 1.5},
        // %a: glibc's leading digit (0 for subnormals, 2 after a carry), half to even.
        {"%a", 1.0},
        {"%a", 0.0},
        {"%a", -0.0},
        {"%A", 255.5},
        {"%a", 5e-324},
        {"%a", DBL_MIN},
        {"%a", DBL_MAX},
        {"%.0a", 1.5},
        {"%.0a", 2.5},
        {"%.1a", 1.96875},
        {"%.1a", 0x1.08p0},
        {"%.1a", 0x1.18p0},
        {"%.1a", 0x1.0801p0},
        {"%.0a", 0x1.fp-1022},
        {"%.0a", 0x0.8p-1022},
        {"%.3a", 0.0},
        {"%#a", 0.0},
        {"%#.0a", 1.0},
        {"%.20a", 0.1},
        {"%010a", 1.5},
        {"%+010a", -1.5},
        {"%-12a|", 1.5},
        {"%.12A", 0x1.fffffffffffffp0},
        // Infinities and NaNs: sign kept, spaces whatever the '0' flag, case by conversion.
        {"%f", INFINITY},
        {"%F", -INFINITY},
        {"%010f", INFINITY},
        {"%-010e|", NAN},
        {"%+g", NAN},
        {"%E", -NAN},
        {"% a", INFINITY},
        {"%A", NAN},
        {"%G", -INFINITY},
    };
    for (const Row& row : rows)
        expectSame(1024, row.format, row.value, row.value, row.value);
}

TEST(PrintfFormat, LongDoubleConversionsMatchVsnprintf) {
    const long double values[] = {
        0.0L,     -0.0L,         1.0L,     1.1L,      15.5L,   0xf.8p0L,    0xf.ffp0L,
        0.5L,     2.5L,          0.125L,   999999.5L, 1e15L,   0x1p-16400L, LDBL_MAX,
        LDBL_MIN, LDBL_TRUE_MIN, 1e-4000L, 3.0L,      1e4000L, INFINITY,    -NAN};
    const char* const formats[] = {
        "%La",   "%LA",    "%.0La",    "%.2La",   "%#La",     "%+012La", "%Lf",
        "%.0Lf", "%.30Lf", "%#.0Lf",   "%.3Le",   "%.0Le",    "%#.0Le",  "%.40Le",
        "%Lg",   "%#Lg",   "%.20Lg",   "%#.10LG", "%lla",     "%qa",     "%-8.1La|",
        "%llf",  "%qe",    "%020.3Lf", "%.900Le", "%.1200Lf", "%#.900Lg"};
    for (const char* format : formats)
        for (long double value : values)
            expectSame(1024, format, value);
}

// Formats that glibc reads its own way go to vsnprintf whole (argument positions, the ' and I
// flags, %m and malformed conversions), wide characters and strings to snprintf one by one.
TEST(PrintfFormat, FormatsLeftToVsnprintfMatchIt) {
    expectSame(1024, "%2$s %1$d", 7, "seven");
    expectSame(1024, "%1$d %d", 1, 2);
    expectSame(1024, "%'d|%'.2f|%Id", 1234567, 1234.5, 3);
    expectSame(1024, "%lc|%ls|%5ls|%.2ls|%C|%S", static_cast<wint_t>(L'w'), L"wide", L"ab", L"xyz",
               static_cast<wint_t>(L'c'), L"S");
    // In the C locale a wide character beyond ASCII has no bytes: -1 for the whole text.
    expectSame(1024, "ab %d %ls|%d", 1, L"caf\u00e9", 2);
    expectSame(1024, "ab %5lc|", static_cast<wint_t>(0xE9));
    expectSame(16, "%20s%-8ls|%lc%d", "r", L"wide", static_cast<wint_t>(L'x'), 5);
    expectSame(1024, "%m|%5.3m");
    expectSame(1024, "%*5d|%5-d|%l5d|%hhhd|%0$d|%w32d|%-05.3#k", 3, 7, 1, 2, 3, 4, 5);
    expectSame(1024, "%.*5d|%hq|%5.3lk|%H", 3, 4);
}

// Where glibc returns -1: a format that ends inside a conversion, a width or precision beyond
// an int, a text longer than an int can count. The bytes written before stay, terminated.
TEST(PrintfFormat, ErrorsMatchVsnprintf) {
    expectSame(1024, "trailing %");
    expectSame(1024, "%5.3");
    expectSame(1024, "%q");
    expectSame(1024, "abc %*");
    expectSame(1024, "%2147483648d|", 1);
    expectSame(1024, "ab%.99999999999d|", 1);
    expectSame(1024, "%99999999999s", "x");
    // Texts beyond INT_MAX bytes (glibc takes seconds to count them, so the results are given).
    char buffer[16];
    EXPECT_EQ(callFormat(buffer, sizeof buffer, "%2147483647d%d", 1, 2), -1);
    EXPECT_EQ(std::string(buffer), std::string(15, ' '));
    EXPECT_EQ(callFormat(buffer, sizeof buffer, "%*d|", INT_MIN, 5), -1);
    EXPECT_EQ(std::string(buffer), "5" + std::string(14, ' '));
    EXPECT_EQ(callFormat(buffer, sizeof buffer, "ab%2147483646s%s", "a", "bc"), -1);
    EXPECT_EQ(std::string(buffer), "ab" + std::string(13, ' '));
    EXPECT_EQ(callFormat(buffer, sizeof buffer, "%2147483646s%s", "a", ""), 2147483646);
}

// No buffer at all, as for measuring a text first: only the length.
TEST(PrintfFormat, NoBufferGivesTheLength) {
    EXPECT_EQ(callFormat(nullptr, 0, "%s=%05d %.3f %-8p|%x%20s", "key", 42, 2.5,
                         reinterpret_cast<void*>(0x10), 255U, "r"),
              vsnprintfLength("%s=%05d %.3f %-8p|%x%20s", "key", 42, 2.5,
                              reinterpret_cast<void*>(0x10), 255U, "r"));
    EXPECT_EQ(callFormat(nullptr, 0, "%1$s %1$s", "positions"), 19);
}

// %n takes its argument and stores nothing; in a format left to vsnprintf, which would store,
// the record is the format itself.
TEST(PrintfFormat, ConversionNStoresNothing) {
    int stored = -1;
    signed char small = -1;
    char buffer[64];
    int n = callFormat(buffer, sizeof buffer, "ab%ncd%hhn|%d", &stored, &small, 5);
    EXPECT_EQ(n, 6);
    EXPECT_STREQ(buffer, "abcd|5");
    EXPECT_EQ(stored, -1);
    EXPECT_EQ(small, -1);
    n = callFormat(buffer, sizeof buffer, "%1$d%2$n", 5, &stored);
    EXPECT_STREQ(buffer, "%1$d%2$n");
    EXPECT_EQ(n, 8);
    EXPECT_EQ(stored, -1);
    n = callFormat(buffer, sizeof buffer, "%'d%5-%n", 5, &stored);
    EXPECT_STREQ(buffer, "%'d%5-%n");
    EXPECT_EQ(stored, -1);
}

// Texts longer than the buffer: the first bytes and the full length, whatever conversion is
// cut or lies wholly past the end.
TEST(PrintfFormat, LongTextsAreCutAndCountedLikeVsnprintf) {
    const std::string k4(4096, 'k');
    const size_t sizes[] = {0, 1, 2, 10, 1023, 1024, 1025};
    for (size_t size : sizes) {
        expectSame(size, "%s|%d|%s", k4.c_str(), 12345, k4.c_str());
        expectSame(size, "%1020s%#x%08.3f", "r", 0xABCDU, 3.14159);
        expectSame(size, "%.1000f|%e|%a|%g", 1.0, 1e300, 1.0, 1e-300);
        expectSame(size, "%-1030c|%p|%llu", 'c', reinterpret_cast<void*>(0x1234), ULLONG_MAX);
        expectSame(size, (k4 + "%d" + k4 + "%s").c_str(), 99, "tail");
        expectSame(size, "%2000d|%.2000d|%-2000s|", 1, 2, "x");
        expectSame(size, "%.1100e|%#.1100g|%.1100a", 1.0 / 3, 2.0 / 3, 0.1);
    }
}

// A few hundred thousand random formats, flags, widths, precisions, lengths and values, each
// formatted into a random buffer size.
TEST(PrintfFormat, RandomFormatsMatchVsnprintf) {
    using namespace qel::test::printf_cases;
    if (!kCanBuildVaList)
        GTEST_SKIP() << "the arguments' layout is written for x86-64";
    std::mt19937_64 random(20240601);
    const auto pick = [&](uint64_t bound) { return random() % bound; };
    Case c;
    int failures = 0;
    for (int i = 0; i < 300000 && failures < 10; ++i) {
        makeCase(c, pick);
        sameAsLibc(c, [&](int n1, int n2, const std::string& ours, const std::string& theirs) {
            ++failures;
            ADD_FAILURE() << "format \"" << c.format << "\" size " << c.size << ": " << n1 << " \""
                          << ours << "\", vsnprintf " << n2 << " \"" << theirs
                          << "\"\n  first differing start: " << firstDifference(c);
        });
    }
}
