#pragma once

#include <stdarg.h>
#include <stddef.h>

namespace qel::base::strings {

// vsnprintf for log records: the same result (the length the whole text would have, or -1
// where glibc gives -1) and the same bytes as glibc's vsnprintf, without calling it for the C
// conversions: flags -+ #0, widths and precisions (also *), lengths hh h l ll j z t L (and
// glibc's q Z), conversions d i u o x X b B c s p f F e E g G a A %. Once the buffer is full the
// rest of the text is only counted (strlen for a string, digits for a number), so a long text
// costs little more than the part that is kept. No allocation, no locale lookup.
//
// Where it differs from glibc on purpose:
//  - %n takes its pointer and stores nothing. A format that goes to vsnprintf (below) and
//    could store through a %n is not formatted: the text is the format itself.
//  - The decimal point is always '.', as in the C locale, whatever LC_NUMERIC the process set,
//    and rounding is to nearest, ties to even, whatever fesetround() set.
// Left to vsnprintf, the whole format: argument positions (%1$d), the ' and I flags, %m, %C,
// %S, h or hh before a conversion other than an integer one, and malformed conversions (glibc
// writes them back in a spelling of its own). Left to snprintf, that one conversion alone:
// wide characters and strings (%lc %ls: their bytes depend on the locale's character set), a
// long double beyond about 10^850 or below about 10^-360 (where exact digits would take long),
// and %La where long double is not the x87 format.
int formatPrintf(char* buffer, size_t size, const char* format, va_list args);

}  // namespace qel::base::strings
