/*
 * Formats text into a caller's buffer by trying a small hand-written formatter first and falling
 * back to vsnprintf. The fast path walks the format once, copying literal runs and converting
 * arguments through a bounded writer, and gives up with -1 at the first thing it cannot handle.
 * The fallback then starts again from the first argument and the start of the buffer, so a
 * half-written attempt leaves no trace in the result.
 */
#include "strings/PrintfFormat.h"

#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/types.h>

namespace qel::base::strings {

namespace {

// Writes into [m_At, m_End); fails closed once something does not fit.
class Output {
public:
    // Requires size of at least 1: the last byte is held back for the terminator, and size 0 would
    // put m_End before the buffer. fastFormat rejects that case first.
    Output(char* buffer, size_t size) : m_Begin(buffer), m_At(buffer), m_End(buffer + size - 1) {}

    // All or nothing: a piece that does not fit leaves m_At where it was and nothing of it is
    // written.
    bool put(const char* text, size_t length) {
        if (length > static_cast<size_t>(m_End - m_At))
            return false;
        if (length < 16) {
            // Most pieces are a few bytes: a loop beats a call into memcpy.
            for (size_t i = 0; i < length; ++i)
                m_At[i] = text[i];
        } else {
            memcpy(m_At, text, length);
        }
        m_At += length;
        return true;
    }
    bool put(char c) {
        if (m_At == m_End)
            return false;
        *m_At++ = c;
        return true;
    }
    // The terminator always has room, because m_At can reach m_End at most and m_End is the
    // held-back byte. The returned length leaves it out, as vsnprintf does.
    int finish() {
        *m_At = '\0';
        return static_cast<int>(m_At - m_Begin);
    }

private:
    char* m_Begin;
    char* m_At;
    char* m_End;
};

// Two digits per step from a table of "00".."99", with constant divisors (a multiply, not a
// division) and 32-bit arithmetic whenever the value allows.
const char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// Fills text from its end, since the lowest digits come out first. For 12345 the pairs are 45 and
// 23, then the single digit 1 remains. A 64-bit value has at most 20 digits, so 24 bytes are
// enough.
bool putDecimal(Output& out, unsigned long long value) {
    char text[24];
    char* const end = text + sizeof text;
    char* at = end;
    while (value > 0xFFFFFFFFULL) {
        const unsigned pair = static_cast<unsigned>(value % 100U);
        value /= 100U;
        at -= 2;
        at[0] = kDigitPairs[2 * pair];
        at[1] = kDigitPairs[2 * pair + 1];
    }
    // Fits in 32 bits now. If the loop above ran, the quotient is still at least 42949672, so no
    // leading zero can appear.
    uint32_t small = static_cast<uint32_t>(value);
    while (small >= 100U) {
        const uint32_t pair = small % 100U;
        small /= 100U;
        at -= 2;
        at[0] = kDigitPairs[2 * pair];
        at[1] = kDigitPairs[2 * pair + 1];
    }
    // A last pair is written only for 10 to 99; a lone digit would otherwise get a leading zero.
    // Value 0 ends in the other branch and gives "0".
    if (small >= 10U) {
        at -= 2;
        at[0] = kDigitPairs[2 * small];
        at[1] = kDigitPairs[2 * small + 1];
    } else {
        *--at = static_cast<char>('0' + small);
    }
    return out.put(at, static_cast<size_t>(end - at));
}

bool putHex(Output& out, unsigned long long value, bool upper) {
    const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    char text[24];
    char* const end = text + sizeof text;
    char* at = end;
    // Tests after the first digit so that 0 prints as "0". Each round takes the low four bits, at
    // most 16 rounds for 64 bits.
    do {
        *--at = digits[value & 0xF];
        value >>= 4;
    } while (value != 0);
    return out.put(at, static_cast<size_t>(end - at));
}

bool putSigned(Output& out, long long value) {
    if (value < 0) {
        if (!out.put('-'))
            return false;
        // Negate in unsigned arithmetic so that the most negative value works too.
        return putDecimal(out, 0ULL - static_cast<unsigned long long>(value));
    }
    return putDecimal(out, static_cast<unsigned long long>(value));
}

enum class Length { NONE, LONG, LONG_LONG, SIZE };

// -1 when the format needs more than this fast path handles or the text does not fit.
int fastFormat(char* buffer, size_t size, const char* format, va_list args) {
    if (size == 0)
        return -1;
    Output out(buffer, size);
    const char* p = format;
    while (*p != '\0') {
        // Literal runs of log formats are short: scan them inline rather than calling strchr.
        const char* literal = p;
        while (*p != '\0' && *p != '%')
            ++p;
        if (!out.put(literal, static_cast<size_t>(p - literal)))
            return -1;
        if (*p == '\0')
            break;
        ++p;

        // Only l, ll and z are consumed here. With anything else, such as the 5 in "%5d" or a lone
        // "%" at the end, p stays on a character that the switch below refuses.
        Length length = Length::NONE;
        if (*p == 'l') {
            ++p;
            length = Length::LONG;
            if (*p == 'l') {
                ++p;
                length = Length::LONG_LONG;
            }
        } else if (*p == 'z') {
            ++p;
            length = Length::SIZE;
        }

        bool ok = false;
        // The type given to va_arg must be the one the caller passed after promotion, otherwise
        // this and later arguments are misread. That is why each length has its own case.
        switch (*p) {
            case 'd':
            case 'i':
                switch (length) {
                    case Length::NONE:
                        ok = putSigned(out, va_arg(args, int));
                        break;
                    case Length::LONG:
                        ok = putSigned(out, va_arg(args, long));
                        break;
                    case Length::LONG_LONG:
                        ok = putSigned(out, va_arg(args, long long));
                        break;
                    case Length::SIZE:
                        ok = putSigned(out, va_arg(args, ssize_t));
                        break;
                }
                break;
            case 'u':
            case 'x':
            case 'X': {
                unsigned long long value = 0;
                switch (length) {
                    case Length::NONE:
                        // Read as unsigned int before widening, so that -1 printed with %x gives
                        // ffffffff and not sixteen digits.
                        value = va_arg(args, unsigned int);
                        break;
                    case Length::LONG:
                        value = va_arg(args, unsigned long);
                        break;
                    case Length::LONG_LONG:
                        value = va_arg(args, unsigned long long);
                        break;
                    case Length::SIZE:
                        value = va_arg(args, size_t);
                        break;
                }
                ok = *p == 'u' ? putDecimal(out, value) : putHex(out, value, *p == 'X');
                break;
            }
            case 's':
                // With a length modifier ok stays false, which leaves forms such as %ls to
                // vsnprintf.
                if (length == Length::NONE) {
                    const char* text = va_arg(args, const char*);
                    if (!text)
                        text = "(null)";
                    ok = out.put(text, strlen(text));
                }
                break;
            case 'c':
                if (length == Length::NONE) {
                    // A char passed through variable arguments arrives promoted to int.
                    ok = out.put(static_cast<char>(va_arg(args, int)));
                }
                break;
            case '%':
                ok = length == Length::NONE && out.put('%');
                break;
            default:
                break;
        }
        if (!ok)
            return -1;
        ++p;
    }
    return out.finish();
}

}  // namespace

int formatPrintf(char* buffer, size_t size, const char* format, va_list args) {
    va_list attempt;
    // fastFormat uses up the list it is given, so it works on a copy and args still stands at the
    // first argument for vsnprintf.
    va_copy(attempt, args);
    const int n = fastFormat(buffer, size, format, attempt);
    va_end(attempt);
    if (n >= 0)
        return n;
    // Also reached when the text is too long or size is 0, so truncation and the returned full
    // length are those of vsnprintf.
    return vsnprintf(buffer, size, format, args);
}

}  // namespace qel::base::strings
