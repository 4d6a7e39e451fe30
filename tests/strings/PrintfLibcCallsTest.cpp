// The record path's formatter must not call glibc's printf for the C conversions. This program
// puts its own printf family in front of glibc's (forwarding to it) and counts the calls made
// while the formatter runs. A program of its own, so that no other test runs with them.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <float.h>
#include <math.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <wchar.h>

#include <string>

#include <boost/make_shared.hpp>

#include <qel/base/log/Context.h>
#include <qel/base/log/ContextImplementation.h>
#include <qel/base/log/LogBag.h>

#include "strings/PrintfFormat.h"
#include "support/NullMessageLogger.h"

namespace {

int g_Calls = 0;
bool g_Counting = false;

int realVsnprintf(char* buffer, size_t size, const char* format, va_list args) {
    using Function = int (*)(char*, size_t, const char*, va_list);
    static const Function real = reinterpret_cast<Function>(dlsym(RTLD_NEXT, "vsnprintf"));
    return real(buffer, size, format, args);
}

int counted(char* buffer, size_t size, const char* format, va_list args) {
    if (g_Counting)
        ++g_Calls;
    return realVsnprintf(buffer, size, format, args);
}

}  // namespace

extern "C" {

int vsnprintf(char* buffer, size_t size, const char* format, va_list args) {
    return counted(buffer, size, format, args);
}
int vsprintf(char* buffer, const char* format, va_list args) {
    return counted(buffer, SIZE_MAX / 2, format, args);
}
int snprintf(char* buffer, size_t size, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int n = counted(buffer, size, format, args);
    va_end(args);
    return n;
}
int sprintf(char* buffer, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int n = counted(buffer, SIZE_MAX / 2, format, args);
    va_end(args);
    return n;
}
int __vsnprintf_chk(char* buffer, size_t size, int, size_t, const char* format, va_list args) {
    return counted(buffer, size, format, args);
}
int __snprintf_chk(char* buffer, size_t size, int, size_t, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int n = counted(buffer, size, format, args);
    va_end(args);
    return n;
}
int __sprintf_chk(char* buffer, int, size_t, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const int n = counted(buffer, SIZE_MAX / 2, format, args);
    va_end(args);
    return n;
}

}  // extern "C"

namespace {

// The number of printf calls the formatter made for this format and its arguments.
int libcCalls(const char* format, ...) {
    char buffer[1024];
    va_list args;
    va_start(args, format);
    g_Calls = 0;
    g_Counting = true;
    qel::base::strings::formatPrintf(buffer, sizeof buffer, format, args);
    g_Counting = false;
    va_end(args);
    return g_Calls;
}

}  // namespace

TEST(PrintfLibcCalls, CConversionsNeverCallPrintf) {
    EXPECT_EQ(libcCalls("%d %i %u %o %x %X %c %s %p %n %%", -1, 2, 3U, 8U, 255U, 255U, 'c', "s",
                        &g_Calls, &g_Calls),
              0);
    EXPECT_EQ(libcCalls("%-+ #08.3d|%*.*x|%hhd %hd %ld %lld %jd %zd %td", 5, -9, 4, 17U, 300, 70000,
                        1L, 2LL, static_cast<intmax_t>(3), static_cast<ssize_t>(4),
                        static_cast<ptrdiff_t>(5)),
              0);
    EXPECT_EQ(libcCalls("%f %F %e %E %g %G %a %A", 1.5, -INFINITY, 1e300, 5e-324, 0.0001, 1e100,
                        0.1, NAN),
              0);
    EXPECT_EQ(libcCalls("%.1100f %#.800e %#.900g %.20a", DBL_MAX, 1.0 / 3, 2.0 / 3, 0.1), 0);
    // Long doubles within reach of exact digits: all of the double range and more.
    EXPECT_EQ(libcCalls("%Lf %Le %Lg %La %LA", 3.14L, 1e-300L, 1e300L, LDBL_MAX, LDBL_TRUE_MIN), 0);
    EXPECT_EQ(libcCalls("%.30Lf %#.40Le %.20Lg %020.3Lf %Le", 1.1L, 2.5L, 1e800L, -7.25L,
                        static_cast<long double>(5e-324)),
              0);
}

// What is left to glibc (also long doubles far beyond the double range), so the count above
// is known to see its calls.
TEST(PrintfLibcCalls, WhatIsLeftToGlibcCallsIt) {
    EXPECT_EQ(libcCalls("%ls", L"wide"), 1);
    EXPECT_EQ(libcCalls("%2$s %1$s", "a", "b"), 1);
    EXPECT_EQ(libcCalls("%.1200Lf", 1e4000L), 1);
    EXPECT_EQ(libcCalls("%Le %Lg", 1e-4000L, LDBL_MAX), 2);
}

// A record whose text is cut: its size-error marker is no printf call either.
TEST(PrintfLibcCalls, CutRecordCallsNoPrintf) {
    using namespace qel::base::log;
    ContextImplementation::ensureRegistry();
    LogBag::setIMessageLogger(boost::make_shared<qel::test::NullMessageLogger>());
    ContextStandard context("printf::calls", 0x40E, nullptr);  // WARN on, echo off
    const std::string text(4096, 'x');
    context.warn("first %d", 1);  // the context's announcement goes before
    g_Calls = 0;
    g_Counting = true;
    context.warn("%s %d %.2f", text.c_str(), 5, 2.5);
    g_Counting = false;
    EXPECT_EQ(g_Calls, 0);
}
