#pragma once

#include <stdarg.h>
#include <stddef.h>

namespace qel::base::strings {

// vsnprintf with the same result and the same bytes, faster for the formats log records use
// most: plain %d %i %u %x %X %s %c %% with the length modifiers l, ll and z and no flags, width
// or precision. Any other conversion, and any text that would not fit, is left to vsnprintf.
int formatPrintf(char* buffer, size_t size, const char* format, va_list args);

}  // namespace qel::base::strings
