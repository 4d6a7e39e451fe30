#include "strings/PrintfFormat.h"

#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <wchar.h>

#include "strings/PrintfOutput.h"

namespace qel::base::strings {

namespace printf_detail {

void putPadded(PrintfOutput& out, const PrintfSpec& spec, char sign, const char* prefix,
               size_t prefixLength, const char* head, size_t headLength, uint64_t zeros,
               const char* tail, size_t tailLength, bool zeroPad) {
    const uint64_t length = (sign != 0 ? 1U : 0U) + prefixLength + headLength + zeros + tailLength;
    const uint64_t pad = spec.width > length ? spec.width - length : 0;
    if (!spec.left && !zeroPad)
        out.fill(' ', pad);
    if (sign != 0)
        out.put(sign);
    out.put(prefix, prefixLength);
    if (!spec.left && zeroPad)
        out.fill('0', pad);
    out.put(head, headLength);
    out.fill('0', zeros);
    out.put(tail, tailLength);
    if (spec.left)
        out.fill(' ', pad);
}

// Two digits per step from a table of "00".."99", with constant divisors (a multiply, not a
// division) and 32-bit arithmetic whenever the value allows.
const char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

char* decimalDigits(char* end, uint64_t value) {
    char* at = end;
    while (value > 0xFFFFFFFFULL) {
        const unsigned pair = static_cast<unsigned>(value % 100U);
        value /= 100U;
        at -= 2;
        at[0] = kDigitPairs[2 * pair];
        at[1] = kDigitPairs[2 * pair + 1];
    }
    uint32_t small = static_cast<uint32_t>(value);
    while (small >= 100U) {
        const uint32_t pair = small % 100U;
        small /= 100U;
        at -= 2;
        at[0] = kDigitPairs[2 * pair];
        at[1] = kDigitPairs[2 * pair + 1];
    }
    if (small >= 10U) {
        at -= 2;
        at[0] = kDigitPairs[2 * small];
        at[1] = kDigitPairs[2 * small + 1];
    } else {
        *--at = static_cast<char>('0' + small);
    }
    return at;
}

}  // namespace printf_detail

namespace {

using namespace printf_detail;

// The digits of `value` in base 2, 8 or 16 (`shift` 1, 3 or 4), written backwards ending at end.
char* powerOfTwoDigits(char* end, uint64_t value, unsigned shift, bool upper) {
    const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    const uint64_t mask = (1U << shift) - 1;
    char* at = end;
    do {
        *--at = digits[value & mask];
        value >>= shift;
    } while (value != 0);
    return at;
}

// d i u o x X b B and p: sign, base prefix, precision zeros, digits, padded to the width.
void putInteger(PrintfOutput& out, const PrintfSpec& spec, uint64_t magnitude, char sign) {
    char text[72];
    char* const end = text + sizeof text;
    char* digits = end;
    const char conversion = spec.conversion;
    // No precision means at least one digit; any precision turns zero padding off.
    const int precision = spec.precision < 0 ? 1 : spec.precision;
    if (precision != 0 || magnitude != 0) {
        switch (conversion) {
            case 'x':
            case 'X':
                digits = powerOfTwoDigits(end, magnitude, 4, conversion == 'X');
                break;
            case 'o':
                digits = powerOfTwoDigits(end, magnitude, 3, false);
                break;
            case 'b':
            case 'B':
                digits = powerOfTwoDigits(end, magnitude, 1, false);
                break;
            default:
                digits = decimalDigits(end, magnitude);
                break;
        }
    }
    if (conversion == 'o' && spec.alternate) {
        // The alternate form starts with a zero, unless the precision already gives one.
        if (magnitude == 0 ? digits == end : precision <= end - digits)
            *--digits = '0';
    }
    const size_t length = static_cast<size_t>(end - digits);
    const uint64_t zeros = static_cast<size_t>(precision) > length ? precision - length : 0;
    char prefix[2] = {'0', conversion};
    const size_t prefixLength =
        spec.alternate && magnitude != 0 &&
                (conversion == 'x' || conversion == 'X' || conversion == 'b' || conversion == 'B')
            ? 2
            : 0;
    if (spec.width == 0) {
        // The common case of no width: nothing to pad.
        if (sign != 0)
            out.put(sign);
        out.put(prefix, prefixLength);
        out.fill('0', zeros);
        out.put(digits, length);
        return;
    }
    putPadded(out, spec, sign, prefix, prefixLength, nullptr, 0, zeros, digits, length,
              spec.zero && spec.precision < 0);
}

void putText(PrintfOutput& out, const PrintfSpec& spec, const char* text, size_t length) {
    if (spec.width == 0) {
        out.put(text, length);
        return;
    }
    putPadded(out, spec, 0, nullptr, 0, text, length, 0, nullptr, 0, false);
}

void putString(PrintfOutput& out, const PrintfSpec& spec, const char* text) {
    if (text == nullptr) {
        // "(null)" when it fits the precision, else nothing.
        if (spec.precision == -1 || spec.precision >= 6)
            putText(out, spec, "(null)", 6);
        else
            putText(out, spec, "", 0);
        return;
    }
    const size_t length =
        spec.precision >= 0 ? strnlen(text, static_cast<size_t>(spec.precision)) : strlen(text);
    putText(out, spec, text, length);
}

void putPointer(PrintfOutput& out, PrintfSpec spec, const void* pointer) {
    if (pointer == nullptr) {
        putText(out, spec, "(nil)", 5);
        return;
    }
    // As %#lx, keeping the sign flags (glibc writes "+0x..." for %+p).
    spec.conversion = 'x';
    spec.alternate = true;
    putInteger(out, spec, reinterpret_cast<uintptr_t>(pointer),
               spec.plus ? '+' : (spec.space ? ' ' : 0));
}

// One conversion left to snprintf, with its flags, width and precision and the length letter
// given: wide characters and strings (%lc %ls, whose bytes depend on the locale's character
// set), and a long double that putLongDouble does not take. False where vsnprintf would give
// -1 for the whole text.
template <typename Value>
bool putByLibc(PrintfOutput& out, const PrintfSpec& spec, char length, Value value) {
    char format[48];
    char* at = format;
    *at++ = '%';
    if (spec.left)
        *at++ = '-';
    if (spec.plus)
        *at++ = '+';
    if (spec.space)
        *at++ = ' ';
    if (spec.alternate)
        *at++ = '#';
    if (spec.zero)
        *at++ = '0';
    char digits[24];
    char* const digitsEnd = digits + sizeof digits;
    if (spec.width > 0x7FFFFFFFU)
        return false;  // beyond an int, as vsnprintf's count of the whole text would be
    if (spec.width != 0) {
        const char* first = decimalDigits(digitsEnd, spec.width);
        at = static_cast<char*>(memcpy(at, first, static_cast<size_t>(digitsEnd - first))) +
             (digitsEnd - first);
    }
    if (spec.precision >= 0) {
        *at++ = '.';
        const char* first = decimalDigits(digitsEnd, static_cast<uint64_t>(spec.precision));
        at = static_cast<char*>(memcpy(at, first, static_cast<size_t>(digitsEnd - first))) +
             (digitsEnd - first);
    }
    *at++ = length;
    *at++ = spec.conversion;
    *at = '\0';
    char* cursor = out.cursor();
    const int n = snprintf(cursor, cursor != nullptr ? out.room() + 1 : 0, format, value);
    if (n < 0)
        return false;
    out.advance(static_cast<size_t>(n));
    return true;
}

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// glibc's reading of a width or precision: false when it is beyond an int.
bool readNumber(const char*& p, int& value) {
    int64_t number = 0;
    bool overflow = false;
    for (; isDigit(*p); ++p) {
        number = number * 10 + (*p - '0');
        if (number > 0x7FFFFFFF) {
            overflow = true;
            number = 0;
        }
    }
    value = static_cast<int>(number);
    return !overflow;
}

void putBareDecimal(PrintfOutput& out, uint32_t value, bool negative) {
    char text[12];
    char* const end = text + sizeof text;
    char* at = end;
    while (value >= 100U) {
        const uint32_t pair = value % 100U;
        value /= 100U;
        at -= 2;
        at[0] = kDigitPairs[2 * pair];
        at[1] = kDigitPairs[2 * pair + 1];
    }
    if (value >= 10U) {
        at -= 2;
        at[0] = kDigitPairs[2 * value];
        at[1] = kDigitPairs[2 * value + 1];
    } else {
        *--at = static_cast<char>('0' + value);
    }
    if (negative)
        *--at = '-';
    out.put(at, static_cast<size_t>(end - at));
}

constexpr int kLeaveToLibc = -2;

// The whole format, or kLeaveToLibc before anything that glibc does in a way of its own:
// argument positions (%1$d), the ' and I flags, %m, %C and %S, h and hh before a conversion
// other than an integer one, and malformed conversions (glibc writes them back in a spelling
// of its own).
int formatOwn(char* buffer, size_t size, const char* format, va_list args) {
    PrintfOutput out(buffer, size);
    const char* p = format;
    for (;;) {
        // Literal runs of log formats are short: scan a few bytes inline, then leave a long
        // run to strchrnul, which scans many bytes a step.
        const char* literal = p;
        for (int i = 0; i < 16 && *p != '%' && *p != '\0'; ++i)
            ++p;
        if (*p != '%' && *p != '\0')
            p = strchrnul(p, '%');
        out.put(literal, static_cast<size_t>(p - literal));
        if (*p == '\0')
            break;
        ++p;

        // Most conversions in records are bare: no flags, width, precision or length.
        switch (*p) {
            case 'd':
            case 'i': {
                const int value = va_arg(args, int);
                putBareDecimal(
                    out,
                    value < 0 ? 0U - static_cast<uint32_t>(value) : static_cast<uint32_t>(value),
                    value < 0);
                ++p;
                continue;
            }
            case 'u':
                putBareDecimal(out, va_arg(args, unsigned), false);
                ++p;
                continue;
            case 's': {
                const char* text = va_arg(args, const char*);
                if (text == nullptr)
                    text = "(null)";
                out.put(text, strlen(text));
                ++p;
                continue;
            }
            case 'l':
            case 'z':
                // %lu %ld %zu %zd %llu %lld, where long and size_t have 64 bits as long long.
                if (sizeof(long) == 8 && sizeof(size_t) == sizeof(unsigned long)) {
                    const char* q = p + 1;
                    const bool longLong = *p == 'l' && *q == 'l';
                    if (longLong)
                        ++q;
                    if (*q == 'u' || *q == 'd' || *q == 'i') {
                        const uint64_t value = longLong ? va_arg(args, unsigned long long)
                                                        : va_arg(args, unsigned long);
                        const bool negative = *q != 'u' && static_cast<int64_t>(value) < 0;
                        char text[24];
                        char* const end = text + sizeof text;
                        char* first = decimalDigits(end, negative ? 0 - value : value);
                        if (negative)
                            *--first = '-';
                        out.put(first, static_cast<size_t>(end - first));
                        p = q + 1;
                        continue;
                    }
                }
                break;
            default:
                break;
        }

        PrintfSpec spec;
        bool zeroFlag = false;
        for (;; ++p) {
            if (*p == '-')
                spec.left = true;
            else if (*p == '+')
                spec.plus = true;
            else if (*p == ' ')
                spec.space = true;
            else if (*p == '#')
                spec.alternate = true;
            else if (*p == '0')
                zeroFlag = true;
            else if (*p == '\'' || *p == 'I')
                return kLeaveToLibc;
            else
                break;
        }
        if (isDigit(*p)) {
            int width = 0;
            if (!readNumber(p, width)) {
                out.finish();
                return -1;
            }
            if (*p == '$')
                return kLeaveToLibc;
            spec.width = static_cast<uint64_t>(width);
        } else if (*p == '*') {
            ++p;
            if (isDigit(*p))
                return kLeaveToLibc;
            const int width = va_arg(args, int);
            if (width < 0) {
                // A negative width is the '-' flag and the width; INT_MIN's is beyond an int,
                // so the text's length is too, as for glibc.
                spec.left = true;
                spec.width = 0 - static_cast<uint64_t>(static_cast<int64_t>(width));
            } else {
                spec.width = static_cast<uint64_t>(width);
            }
        }
        if (*p == '.') {
            ++p;
            if (*p == '*') {
                ++p;
                if (isDigit(*p))
                    return kLeaveToLibc;
                const int precision = va_arg(args, int);
                spec.precision = precision < 0 ? -1 : precision;  // negative: none given
            } else if (!readNumber(p, spec.precision)) {
                out.finish();
                return -1;
            }
        }
        // The length as glibc reads it: flags for types wider than int and than long.
        bool isChar = false;
        bool isShort = false;
        bool isLong = false;        // wide characters and strings; long (or wider) integers
        bool isLongDouble = false;  // long double; long long where that is wider than long
        switch (*p) {
            case 'h':
                ++p;
                isShort = *p != 'h';
                isChar = *p == 'h';
                if (isChar)
                    ++p;
                break;
            case 'l':
                ++p;
                isLong = true;
                if (*p == 'l') {
                    ++p;
                    isLongDouble = true;
                }
                break;
            case 'L':
            case 'q':
                ++p;
                isLong = true;
                isLongDouble = true;
                break;
            case 'j':
                ++p;
                isLong = sizeof(intmax_t) > sizeof(int);
                isLongDouble = sizeof(intmax_t) > sizeof(long);
                break;
            case 'z':
            case 'Z':
                ++p;
                isLong = sizeof(size_t) > sizeof(int);
                isLongDouble = sizeof(size_t) > sizeof(long);
                break;
            case 't':
                ++p;
                isLong = sizeof(ptrdiff_t) > sizeof(int);
                isLongDouble = sizeof(ptrdiff_t) > sizeof(long);
                break;
            default:
                break;
        }
        const bool readsLongLong = isLongDouble && sizeof(long long) > sizeof(long);
        spec.conversion = *p;
        spec.zero = zeroFlag && !spec.left;
        if ((isShort || isChar) && strchr("diuoxXbBn%", *p) == nullptr)
            // glibc reads h and hh before any other conversion in its way for argument
            // positions, which differs (%hf, %hs, %hp ...).
            return kLeaveToLibc;
        switch (*p) {
            case 'd':
            case 'i': {
                int64_t value;
                if (readsLongLong) {
                    value = va_arg(args, long long);
                } else if (isLong || isLongDouble) {
                    value = va_arg(args, long);
                } else {
                    const int word = va_arg(args, int);
                    value = isShort  ? static_cast<short>(word)
                            : isChar ? static_cast<signed char>(word)
                                     : word;
                }
                spec.conversion = 'd';
                // Negated in unsigned arithmetic so that the most negative value works too.
                putInteger(
                    out, spec,
                    value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value),
                    value < 0 ? '-' : (spec.plus ? '+' : (spec.space ? ' ' : 0)));
                break;
            }
            case 'u':
            case 'o':
            case 'x':
            case 'X':
            case 'b':
            case 'B': {
                uint64_t value;
                if (readsLongLong) {
                    value = va_arg(args, unsigned long long);
                } else if (isLong || isLongDouble) {
                    value = va_arg(args, unsigned long);
                } else {
                    const unsigned word = va_arg(args, unsigned);
                    value = isShort  ? static_cast<unsigned short>(word)
                            : isChar ? static_cast<unsigned char>(word)
                                     : word;
                }
                putInteger(out, spec, value, 0);
                break;
            }
            case 'c': {
                if (isLong) {
                    if (!putByLibc(out, spec, 'l', va_arg(args, wint_t))) {
                        out.finish();
                        return -1;
                    }
                    break;
                }
                const char c = static_cast<char>(va_arg(args, int));
                putText(out, spec, &c, 1);
                break;
            }
            case 's':
                if (isLong) {
                    if (!putByLibc(out, spec, 'l', va_arg(args, const wchar_t*))) {
                        out.finish();
                        return -1;
                    }
                    break;
                }
                putString(out, spec, va_arg(args, const char*));
                break;
            case 'p':
                putPointer(out, spec, va_arg(args, const void*));
                break;
            case 'n':
                // Takes its pointer and writes nothing through it: a record's format must
                // never be a way to write into the process's memory.
                (void)va_arg(args, void*);
                break;
            case '%':
                out.put('%');
                break;
            case 'f':
            case 'F':
            case 'e':
            case 'E':
            case 'g':
            case 'G':
            case 'a':
            case 'A':
                if (isLongDouble) {
                    const long double value = va_arg(args, long double);
#if LDBL_MANT_DIG == 64
                    if (putLongDouble(out, spec, value))
                        break;
#endif
                    if (!putByLibc(out, spec, 'L', value)) {
                        out.finish();
                        return -1;
                    }
                } else {
                    putDouble(out, spec, va_arg(args, double));
                }
                break;
            case '\0':
                // The format ends inside a conversion: glibc returns -1 (EINVAL).
                out.finish();
                return -1;
            default:
                return kLeaveToLibc;
        }
        ++p;
    }
    return out.finish();
}

// Whether glibc could take a conversion in `format` as %n: some '%', then only characters that
// may stand in a conversion, then 'n'. Errs on the side of yes.
bool mayStore(const char* format) {
    for (const char* p = strchr(format, '%'); p != nullptr; p = strchr(p + 1, '%')) {
        const char* q = p + 1;
        while (*q != '\0' && strchr("0123456789$*.'#+- hlLqjzZtI", *q) != nullptr)
            ++q;
        if (*q == 'n')
            return true;
    }
    return false;
}

}  // namespace

int formatPrintf(char* buffer, size_t size, const char* format, va_list args) {
    va_list own;
#if defined(__x86_64__)
    // Field by field: va_copy's single 16-byte load, right after the caller's va_start stored
    // the fields one by one, waits for those stores to retire (some nanoseconds a record).
    struct Fields {
        unsigned gpOffset;
        unsigned fpOffset;
        void* overflowArea;
        void* saveArea;
    };
    static_assert(sizeof(Fields) == sizeof(va_list), "the x86-64 va_list");
    const volatile Fields* from = reinterpret_cast<const Fields*>(args);
    Fields* to = reinterpret_cast<Fields*>(own);
    to->gpOffset = from->gpOffset;
    to->fpOffset = from->fpOffset;
    to->overflowArea = from->overflowArea;
    to->saveArea = from->saveArea;
#else
    va_copy(own, args);
#endif
    const int n = formatOwn(buffer, size, format, own);
    va_end(own);
    if (n != kLeaveToLibc)
        return n;
    if (mayStore(format)) {
        // glibc would store through a %n here: the record shows its format instead.
        PrintfOutput out(buffer, size);
        out.put(format, strlen(format));
        return out.finish();
    }
    return vsnprintf(buffer, size, format, args);
}

}  // namespace qel::base::strings
