// The floating conversions of the printf formatter. A double's decimal digits come from
// std::to_chars, a long double's from exact integer arithmetic (LongDoubleDigits below); both
// are exact and round half to even as glibc does in the default rounding mode. Around them go
// glibc's layout rules: sign, padding, the '#' point, %g's choice and trailing zeros. %a and
// %La are written from the bits. The decimal point is always '.': records read the same
// whatever locale the process set.
#include <float.h>
#include <math.h>
#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <charconv>

#include "strings/PrintfOutput.h"

namespace qel::base::strings::printf_detail {

namespace {

// Beyond these, a double's decimal digits are all zeros: 1074 fraction digits reach its
// smallest subnormal, and no double has more than 767 significant digits.
constexpr int kMaxFractionDigits = 1074;
constexpr int kMaxSignificantDigits = 800;
// Room for the longest fixed text: 309 integer digits, the point, 1074 fraction digits.
constexpr size_t kFixedCapacity = 1400;
constexpr size_t kScientificCapacity = kMaxSignificantDigits + 16;

const uint64_t kPowersOfTen[20] = {1ULL,
                                   10ULL,
                                   100ULL,
                                   1000ULL,
                                   10000ULL,
                                   100000ULL,
                                   1000000ULL,
                                   10000000ULL,
                                   100000000ULL,
                                   1000000000ULL,
                                   10000000000ULL,
                                   100000000000ULL,
                                   1000000000000ULL,
                                   10000000000000ULL,
                                   100000000000000ULL,
                                   1000000000000000ULL,
                                   10000000000000000ULL,
                                   100000000000000000ULL,
                                   1000000000000000000ULL,
                                   10000000000000000000ULL};

char signOf(const PrintfSpec& spec, bool negative) {
    if (negative)
        return '-';
    if (spec.plus)
        return '+';
    return spec.space ? ' ' : 0;
}

bool upperCase(char conversion) {
    return conversion >= 'A' && conversion <= 'Z';
}

// "e+05": the letter, the sign and at least two digits.
size_t writeExponent(char* at, char letter, int exponent) {
    char* const start = at;
    *at++ = letter;
    *at++ = exponent < 0 ? '-' : '+';
    const unsigned magnitude = static_cast<unsigned>(exponent < 0 ? -exponent : exponent);
    if (magnitude < 10)
        *at++ = '0';
    char digits[12];
    char* const end = digits + sizeof digits;
    const char* first = decimalDigits(end, magnitude);
    memcpy(at, first, static_cast<size_t>(end - first));
    at += end - first;
    return static_cast<size_t>(at - start);
}

// inf and nan, never zero-padded.
void putSpecial(PrintfOutput& out, const PrintfSpec& spec, bool negative, bool nan) {
    const bool upper = upperCase(spec.conversion);
    const char* text = nan ? (upper ? "NAN" : "nan") : (upper ? "INF" : "inf");
    putPadded(out, spec, signOf(spec, negative), nullptr, 0, text, 3, 0, nullptr, 0, false);
}

// `magnitude` with `precision` decimals in 128-bit integer arithmetic, exactly and rounded half
// to even, when the scaled value fits 64 bits; the length written at text (64 bytes), else 0.
size_t fixedInIntegers(char* text, double magnitude, int precision) {
#if defined(__SIZEOF_INT128__)
    if (precision > 19)
        return 0;
    uint64_t bits;
    memcpy(&bits, &magnitude, sizeof bits);
    const int biased = static_cast<int>(bits >> 52);
    uint64_t mantissa = bits & ((1ULL << 52) - 1);
    int exponent = -1074;
    if (biased != 0) {
        mantissa |= 1ULL << 52;
        exponent = biased - 1075;
    }
    unsigned __int128 scaled;
    if (exponent >= 0) {
        if (exponent > 10)
            return 0;
        scaled = static_cast<unsigned __int128>(mantissa << exponent) * kPowersOfTen[precision];
    } else {
        // mantissa * 10^precision < 2^117: from a shift of 118 on, less than half of one.
        const unsigned __int128 product =
            static_cast<unsigned __int128>(mantissa) * kPowersOfTen[precision];
        const int shift = -exponent;
        if (shift >= 118) {
            scaled = 0;
        } else {
            scaled = product >> shift;
            const unsigned __int128 rest = product - (scaled << shift);
            const unsigned __int128 half = static_cast<unsigned __int128>(1) << (shift - 1);
            if (rest > half || (rest == half && (scaled & 1) != 0))
                ++scaled;
        }
    }
    if ((scaled >> 64) != 0)
        return 0;
    char digits[48];
    char* const end = digits + sizeof digits;
    char* first = decimalDigits(end, static_cast<uint64_t>(scaled));
    while (end - first < precision + 1)
        *--first = '0';
    const size_t integerDigits = static_cast<size_t>(end - first) - static_cast<size_t>(precision);
    memcpy(text, first, integerDigits);
    size_t n = integerDigits;
    if (precision > 0) {
        text[n++] = '.';
        memcpy(text + n, first + integerDigits, static_cast<size_t>(precision));
        n += static_cast<size_t>(precision);
    }
    return n;
#else
    (void)text;
    (void)magnitude;
    (void)precision;
    return 0;
#endif
}

// Digits of a double from std::to_chars.
class DoubleDigits {
public:
    explicit DoubleDigits(double magnitude) : m_Magnitude(magnitude) {}

    // Beyond this many decimals all digits are zeros.
    int maxFraction() const { return kMaxFractionDigits; }
    // "ddd[.ddd]" with `decimals` decimals (at most maxFraction()), rounded half to even.
    size_t fixed(char* text, int decimals) const {
        const std::to_chars_result result = std::to_chars(
            text, text + kFixedCapacity - 1, m_Magnitude, std::chars_format::fixed, decimals);
        return static_cast<size_t>(result.ptr - text);
    }
    // The value rounded to `significant` digits (at most kMaxSignificantDigits + 1), into
    // digits, and the decimal exponent of the first.
    int scientific(char* digits, int significant) const {
        char text[kScientificCapacity];
        const std::to_chars_result result = std::to_chars(
            text, text + sizeof text, m_Magnitude, std::chars_format::scientific, significant - 1);
        const char* e =
            static_cast<const char*>(memchr(text, 'e', static_cast<size_t>(result.ptr - text)));
        digits[0] = text[0];
        if (significant > 1)
            memcpy(digits + 1, text + 2, static_cast<size_t>(significant - 1));
        int exponent = 0;
        for (const char* p = e + 2; p < result.ptr; ++p)
            exponent = exponent * 10 + (*p - '0');
        return e[1] == '-' ? -exponent : exponent;
    }
    // The number of digits of the integer part.
    int integerDigits() const {
        char text[kFixedCapacity];
        const std::to_chars_result result = std::to_chars(
            text, text + sizeof text, floor(m_Magnitude), std::chars_format::fixed, 0);
        return static_cast<int>(result.ptr - text);
    }

private:
    double m_Magnitude;
};

template <typename Digits>
void putFixedDigits(PrintfOutput& out, const PrintfSpec& spec, char sign, const Digits& digits,
                    int precision) {
    char text[kFixedCapacity];
    const int used = std::min(precision, digits.maxFraction());
    size_t n = digits.fixed(text, used);
    // The point, when no decimal comes with the digits: with '#', or before zeros only.
    if (used == 0 && (precision > 0 || spec.alternate))
        text[n++] = '.';
    putPadded(out, spec, sign, nullptr, 0, text, n, static_cast<uint64_t>(precision - used),
              nullptr, 0, spec.zero);
}

__attribute__((noinline)) void putFixedLarge(PrintfOutput& out, const PrintfSpec& spec, char sign,
                                             double magnitude, int precision) {
    putFixedDigits(out, spec, sign, DoubleDigits(magnitude), precision);
}

void putFixed(PrintfOutput& out, const PrintfSpec& spec, char sign, double magnitude,
              int precision) {
    char text[64];
    size_t n = fixedInIntegers(text, magnitude, precision);
    if (n == 0) {
        putFixedLarge(out, spec, sign, magnitude, precision);
        return;
    }
    if (precision == 0 && spec.alternate)
        text[n++] = '.';
    putPadded(out, spec, sign, nullptr, 0, text, n, 0, nullptr, 0, spec.zero);
}

template <typename Digits>
void putScientific(PrintfOutput& out, const PrintfSpec& spec, char sign, const Digits& source,
                   int precision) {
    const int used = std::min(precision, kMaxSignificantDigits);
    char digits[kMaxSignificantDigits + 2];
    const int exponent = source.scientific(digits, used + 1);
    char text[kMaxSignificantDigits + 4];
    size_t n = 0;
    text[n++] = digits[0];
    if (used > 0 || spec.alternate)
        text[n++] = '.';
    memcpy(text + n, digits + 1, static_cast<size_t>(used));
    n += static_cast<size_t>(used);
    char tail[8];
    const size_t tailLength = writeExponent(tail, upperCase(spec.conversion) ? 'E' : 'e', exponent);
    putPadded(out, spec, sign, nullptr, 0, text, n, static_cast<uint64_t>(precision - used), tail,
              tailLength, spec.zero);
}

// %g: the style of %e when the exponent X (after rounding to P digits) is below -4 or not below
// P, else that of %f with P - 1 - X decimals; without '#', no trailing zeros and no bare point.
template <typename Digits>
void putGeneral(PrintfOutput& out, const PrintfSpec& spec, char sign, const Digits& source) {
    const int significant = spec.precision < 0 ? 6 : (spec.precision == 0 ? 1 : spec.precision);
    const int used = std::min(significant, kMaxSignificantDigits + 1);
    char digits[kMaxSignificantDigits + 2];
    const int exponent = source.scientific(digits, used);
    // Zeros past the digits produced: all digits there are zeros; they show only with '#'.
    uint64_t zeros = static_cast<uint64_t>(significant - used);

    char text[kMaxSignificantDigits + 16];
    size_t n = 0;
    const char* tail = nullptr;
    char exponentText[8];
    size_t tailLength = 0;
    size_t point;
    if (exponent < significant && exponent >= -4) {
        if (exponent >= 0) {
            memcpy(text, digits, static_cast<size_t>(exponent) + 1);
            n = static_cast<size_t>(exponent) + 1;
            point = n;
            text[n++] = '.';
            memcpy(text + n, digits + exponent + 1, static_cast<size_t>(used - exponent - 1));
            n += static_cast<size_t>(used - exponent - 1);
        } else {
            text[n++] = '0';
            point = n;
            text[n++] = '.';
            for (int i = 0; i < -exponent - 1; ++i)
                text[n++] = '0';
            memcpy(text + n, digits, static_cast<size_t>(used));
            n += static_cast<size_t>(used);
        }
    } else {
        text[n++] = digits[0];
        point = n;
        text[n++] = '.';
        if (spec.alternate && exponent == significant && source.integerDigits() == exponent) {
            // glibc picks the style by the exponent before rounding: %f's with no decimals
            // here. When rounding then adds an integer digit it changes to %e's style but
            // keeps that number of decimals (999999.5 is "1.e+06" for %#g, not "1.00000e+06").
            zeros = 0;
        } else {
            memcpy(text + n, digits + 1, static_cast<size_t>(used - 1));
            n += static_cast<size_t>(used - 1);
        }
        tailLength = writeExponent(exponentText, upperCase(spec.conversion) ? 'E' : 'e', exponent);
        tail = exponentText;
    }
    if (!spec.alternate) {
        while (n > point + 1 && text[n - 1] == '0')
            --n;
        if (n == point + 1)
            n = point;
        zeros = 0;
    }
    putPadded(out, spec, sign, nullptr, 0, text, n, zeros, tail, tailLength, spec.zero);
}

#if LDBL_MANT_DIG == 64
// Exact decimal digits of an x87 long double M * 2^E: with M odd, it is N / 10^s for the
// integer N = M * 5^s and s = -E when E < 0, else N = M * 2^E and s = 0. N is held in base
// 10^9, in at most 96 limbs: 864 digits, which take all of the double range (the smallest
// double subnormal has 751) and some microseconds at most. Beyond, exact() is false.
class LongDoubleDigits {
public:
    explicit LongDoubleDigits(long double magnitude) {
        uint64_t mantissa;
        uint16_t biasedExponent;
        memcpy(&mantissa, &magnitude, sizeof mantissa);
        memcpy(&biasedExponent, reinterpret_cast<const char*>(&magnitude) + 8,
               sizeof biasedExponent);
        int exponent =
            ((biasedExponent & 0x7FFF) == 0 ? 1 : (biasedExponent & 0x7FFF)) - 16383 - 63;
        if (mantissa == 0) {
            m_Limbs[0] = 0;
            m_Count = 1;
            m_TopDigits = 1;
            return;
        }
        while ((mantissa & 1) == 0 && exponent < 0) {
            mantissa >>= 1;
            ++exponent;
        }
        // Decimal digits of N: log10(2) = 0.30103 a bit of M or 2^E, log10(5) = 0.69897 a 5.
        const int64_t bits = 64 - __builtin_clzll(mantissa);
        const int64_t digits = exponent >= 0
                                   ? (bits + exponent) * 30103 / 100000 + 2
                                   : bits * 30103 / 100000 - exponent * 69898 / 100000 + 2;
        if (digits > 9 * (kMaxLimbs - 1)) {
            m_Exact = false;
            return;
        }
        m_Count = 0;
        while (mantissa != 0) {
            m_Limbs[m_Count++] = static_cast<uint32_t>(mantissa % kBase);
            mantissa /= kBase;
        }
        if (exponent >= 0) {
            for (; exponent >= 33; exponent -= 33)
                multiply(1ULL << 33);
            multiply(1ULL << exponent);
        } else {
            m_Fraction = -exponent;
            int left = m_Fraction;
            for (; left >= 14; left -= 14)
                multiply(6103515625ULL);  // 5^14
            uint64_t factor = 1;
            for (; left > 0; --left)
                factor *= 5;
            multiply(factor);
        }
        m_TopDigits = 1;
        for (uint32_t top = m_Limbs[m_Count - 1]; top >= 10; top /= 10)
            ++m_TopDigits;
    }

    // Whether N fits the limbs; nothing else may be asked otherwise.
    bool exact() const { return m_Exact; }
    int maxFraction() const { return m_Fraction; }
    int digitCount() const { return m_TopDigits + 9 * (m_Count - 1); }
    // Whether fixed(decimals) fits a text of kFixedCapacity bytes.
    bool fixedFits(int decimals) const {
        return std::max(digitCount() - m_Fraction, 1) + 2 + std::min(decimals, m_Fraction) <
               static_cast<int>(kFixedCapacity);
    }

    size_t fixed(char* text, int decimals) const {
        // The digits with leading zeros so that at least one stands before the point.
        const int count = digitCount();
        const int leading = count > m_Fraction ? 0 : m_Fraction - count + 1;
        const int integer = count + leading - m_Fraction;
        const int kept = integer + decimals;
        char* at = text + 1;  // room for a carry into a new first digit
        for (int i = 0; i < kept; ++i) {
            if (i == integer)
                *at++ = '.';
            *at++ = static_cast<char>('0' + digitAtPadded(i, leading));
        }
        char* first = text + 1;
        if (roundsUp(kept - leading, digitAtPadded(kept - 1, leading)) && carry(first, at))
            *--first = '1';
        const size_t length = static_cast<size_t>(at - first);
        memmove(text, first, length);
        return length;
    }

    int scientific(char* digits, int significant) const {
        const int count = digitCount();
        int exponent = count - 1 - m_Fraction;
        if (count == 1 && m_Limbs[0] == 0)
            exponent = 0;
        for (int i = 0; i < significant; ++i)
            digits[i] = static_cast<char>('0' + (i < count ? digitAt(i) : 0));
        if (roundsUp(significant, digits[significant - 1] - '0') &&
            carry(digits, digits + significant)) {
            digits[0] = '1';
            ++exponent;
        }
        return exponent;
    }

    int integerDigits() const { return std::max(digitCount() - m_Fraction, 1); }

private:
    static constexpr uint32_t kBase = 1000000000U;
    static constexpr int kMaxLimbs = 96;
    static constexpr uint32_t kPowers[10] = {1,      10,      100,      1000,      10000,
                                             100000, 1000000, 10000000, 100000000, 1000000000};

    // factor < 2^34: a limb (below 2^30) times it, plus the carry, stays below 2^64.
    void multiply(uint64_t factor) {
        uint64_t carry = 0;
        for (int i = 0; i < m_Count; ++i) {
            const uint64_t product = m_Limbs[i] * factor + carry;
            m_Limbs[i] = static_cast<uint32_t>(product % kBase);
            carry = product / kBase;
        }
        while (carry != 0 && m_Count < kMaxLimbs) {
            m_Limbs[m_Count++] = static_cast<uint32_t>(carry % kBase);
            carry /= kBase;
        }
    }

    // The limb that holds digit i of N (counted from its first), and how many digits of that
    // limb stand below it.
    void locate(int i, int& limb, int& below) const {
        if (i < m_TopDigits) {
            limb = m_Count - 1;
            below = m_TopDigits - 1 - i;
        } else {
            limb = m_Count - 2 - (i - m_TopDigits) / 9;
            below = 8 - (i - m_TopDigits) % 9;
        }
    }
    int digitAt(int i) const {
        int limb;
        int below;
        locate(i, limb, below);
        return static_cast<int>(m_Limbs[limb] / kPowers[below] % 10);
    }
    int digitAtPadded(int i, int leading) const {
        if (i < leading)
            return 0;
        return i - leading < digitCount() ? digitAt(i - leading) : 0;
    }
    // Whether any digit of N from digit i on is not zero.
    bool nonZeroFrom(int i) const {
        if (i >= digitCount())
            return false;
        int limb = m_Count - 1;
        int below = m_TopDigits - 1;
        if (i > 0)
            locate(i, limb, below);
        if (m_Limbs[limb] % kPowers[below + 1] != 0)
            return true;
        for (--limb; limb >= 0; --limb)
            if (m_Limbs[limb] != 0)
                return true;
        return false;
    }
    // Rounding after the first `kept` digits of N (those before are kept): half to even.
    bool roundsUp(int kept, int lastKept) const {
        const int count = digitCount();
        if (kept >= count)
            return false;
        const int next = kept >= 0 ? digitAt(kept) : 0;
        if (next != 5)
            return next > 5;
        return nonZeroFrom(kept + 1) || (lastKept & 1) != 0;
    }
    // Adds one to the decimal digits in [first, end), skipping a point; true when it carries
    // out of the first (they are all zeros then).
    static bool carry(char* first, char* end) {
        for (char* at = end; at != first;) {
            --at;
            if (*at == '.')
                continue;
            if (*at != '9') {
                ++*at;
                return false;
            }
            *at = '0';
        }
        return true;
    }

    uint32_t m_Limbs[kMaxLimbs];
    int m_Count = 0;
    int m_TopDigits = 1;
    int m_Fraction = 0;  // s: the decimal digits after the point
    bool m_Exact = true;
};
#endif

int hexValue(char c) {
    if (c >= 'a')
        return c - 'a' + 10;
    if (c >= 'A')
        return c - 'A' + 10;
    return c - '0';
}

// glibc's %a from a leading hex digit and the fraction's `count` hex digits: the fraction
// without trailing zeros, or rounded to the precision (half to even) where a carry into the
// leading digit makes it 2 rather than renormalising, then 'p' and the decimal exponent.
void putHex(PrintfOutput& out, const PrintfSpec& spec, bool negative, char leading, char* digits,
            int count, bool zeroMantissa, int exponent, bool exponentNegative) {
    const char conversion = spec.conversion;
    int shown = 0;
    int precision = spec.precision;
    if (!zeroMantissa) {
        shown = count;
        while (shown > 0 && digits[shown - 1] == '0')
            --shown;
        if (precision != -1 && precision < shown) {
            const int last = hexValue(precision > 0 ? digits[precision - 1] : leading);
            const int next = hexValue(digits[precision]);
            const bool more = (next & 7) != 0 || precision + 1 < shown;
            if (next >= 8 && ((last & 1) != 0 || more)) {
                int i = precision;
                while (--i >= 0) {
                    const char c = digits[i];
                    if (c == '9') {
                        digits[i] = conversion;  // 'a' or 'A'
                        break;
                    }
                    if ((c | 0x20) < 'f') {
                        ++digits[i];
                        break;
                    }
                    digits[i] = '0';
                }
                if (i < 0) {
                    if (leading == '9') {
                        leading = conversion;
                    } else if ((leading | 0x20) < 'f') {
                        ++leading;
                    } else {
                        leading = '1';
                        if (exponentNegative) {
                            exponent -= 4;
                            if (exponent <= 0) {
                                exponent = -exponent;
                                exponentNegative = false;
                            }
                        } else {
                            exponent += 4;
                        }
                    }
                }
            }
            shown = precision;
        }
        if (precision == -1)
            precision = shown;
    } else {
        if (precision == -1)
            precision = 0;
    }
    char head[24];
    size_t n = 0;
    head[n++] = leading;
    if (precision > 0 || spec.alternate)
        head[n++] = '.';
    memcpy(head + n, digits, static_cast<size_t>(shown));
    n += static_cast<size_t>(shown);
    char tail[16];
    size_t tailLength = 0;
    tail[tailLength++] = conversion == 'A' ? 'P' : 'p';
    tail[tailLength++] = exponentNegative ? '-' : '+';
    char exponentDigits[12];
    char* const end = exponentDigits + sizeof exponentDigits;
    const char* first = decimalDigits(end, static_cast<uint64_t>(exponent));
    memcpy(tail + tailLength, first, static_cast<size_t>(end - first));
    tailLength += static_cast<size_t>(end - first);
    const char prefix[2] = {'0', conversion == 'A' ? 'X' : 'x'};
    putPadded(out, spec, signOf(spec, negative), prefix, 2, head, n,
              static_cast<uint64_t>(precision - shown), tail, tailLength, spec.zero);
}

void hexDigits(char* digits, int count, uint64_t value, bool upper) {
    const char* alphabet = upper ? "0123456789ABCDEF" : "0123456789abcdef";
    for (int i = count - 1; i >= 0; --i) {
        digits[i] = alphabet[value & 0xF];
        value >>= 4;
    }
}

void putDoubleHex(PrintfOutput& out, const PrintfSpec& spec, bool negative, double magnitude) {
    uint64_t bits;
    memcpy(&bits, &magnitude, sizeof bits);
    const int biased = static_cast<int>(bits >> 52);
    const uint64_t fraction = bits & ((1ULL << 52) - 1);
    char digits[13];
    hexDigits(digits, 13, fraction, spec.conversion == 'A');
    int exponent = 0;
    bool exponentNegative = false;
    if (biased == 0) {
        // Zero, or a subnormal: 0x0.<fraction>p-1022.
        if (fraction != 0) {
            exponent = 1022;
            exponentNegative = true;
        }
    } else if (biased >= 1023) {
        exponent = biased - 1023;
    } else {
        exponent = 1023 - biased;
        exponentNegative = true;
    }
    putHex(out, spec, negative, biased == 0 ? '0' : '1', digits, 13, fraction == 0, exponent,
           exponentNegative);
}

}  // namespace

void putDouble(PrintfOutput& out, const PrintfSpec& spec, double value) {
    const bool negative = signbit(value);
    if (!isfinite(value)) {
        putSpecial(out, spec, negative, isnan(value));
        return;
    }
    const double magnitude = fabs(value);
    const char sign = signOf(spec, negative);
    switch (spec.conversion) {
        case 'f':
        case 'F':
            putFixed(out, spec, sign, magnitude, spec.precision < 0 ? 6 : spec.precision);
            break;
        case 'e':
        case 'E':
            putScientific(out, spec, sign, DoubleDigits(magnitude),
                          spec.precision < 0 ? 6 : spec.precision);
            break;
        case 'g':
        case 'G':
            putGeneral(out, spec, sign, DoubleDigits(magnitude));
            break;
        default:
            putDoubleHex(out, spec, negative, magnitude);
            break;
    }
}

#if LDBL_MANT_DIG == 64
namespace {

void putLongDoubleHex(PrintfOutput& out, const PrintfSpec& spec, bool negative, long double value) {
    // x87 extended precision: a 64-bit mantissa with an explicit leading bit, whose first hex
    // digit glibc prints before the point (1.0L is 0x8p-3).
    uint64_t mantissa;
    uint16_t signAndExponent;
    memcpy(&mantissa, &value, sizeof mantissa);
    memcpy(&signAndExponent, reinterpret_cast<const char*>(&value) + 8, sizeof signAndExponent);
    const int biased = signAndExponent & 0x7FFF;
    char digits[16];
    hexDigits(digits, 16, mantissa, spec.conversion == 'A');
    int exponent = 0;
    bool exponentNegative = false;
    if (biased == 0) {
        if (mantissa != 0) {
            exponent = 16382 + 3;
            exponentNegative = true;
        }
    } else if (biased >= 16383 + 3) {
        exponent = biased - (16383 + 3);
    } else {
        exponent = (16383 + 3) - biased;
        exponentNegative = true;
    }
    putHex(out, spec, negative, digits[0], digits + 1, 15, mantissa == 0, exponent,
           exponentNegative);
}

}  // namespace

bool putLongDouble(PrintfOutput& out, const PrintfSpec& spec, long double value) {
    const bool negative = signbit(value);
    if (!isfinite(value)) {
        putSpecial(out, spec, negative, isnan(value));
        return true;
    }
    const long double magnitude = fabsl(value);
    if (spec.conversion == 'a' || spec.conversion == 'A') {
        putLongDoubleHex(out, spec, negative, magnitude);
        return true;
    }
    const LongDoubleDigits digits(magnitude);
    if (!digits.exact())
        return false;
    const char sign = signOf(spec, negative);
    // Digits that are not all zeros beyond what the texts below hold: left to the caller.
    const bool manySignificant = digits.digitCount() > kMaxSignificantDigits + 1;
    switch (spec.conversion) {
        case 'f':
        case 'F': {
            const int precision = spec.precision < 0 ? 6 : spec.precision;
            if (!digits.fixedFits(precision))
                return false;
            putFixedDigits(out, spec, sign, digits, precision);
            return true;
        }
        case 'e':
        case 'E': {
            const int precision = spec.precision < 0 ? 6 : spec.precision;
            if (precision > kMaxSignificantDigits && manySignificant)
                return false;
            putScientific(out, spec, sign, digits, precision);
            return true;
        }
        default:
            if (spec.precision > kMaxSignificantDigits + 1 && manySignificant)
                return false;
            putGeneral(out, spec, sign, digits);
            return true;
    }
}
#endif

}  // namespace qel::base::strings::printf_detail
