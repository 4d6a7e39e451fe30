/*
 * Appends numbers to a string without clearing it first. Integers are converted by hand, digit by
 * digit from the right; floating-point values are printed with few digits and reprinted with more
 * if the text does not read back as the same value.
 */
#include "dltdecode/Numbers.h"

#include <math.h>
#include <stdio.h>
#include <stdlib.h>

namespace qel::tools::dltdecode {

namespace {

bool special(double value, std::string& out) {
    if (isnan(value)) {
        out += "nan";
        return true;
    }
    if (isinf(value)) {
        out += value < 0 ? "-inf" : "inf";
        return true;
    }
    return false;
}

}  // namespace

void appendDecimal(uint64_t value, std::string& out) {
    // Enough for the largest value, 18446744073709551615, which has 20 digits.
    char digits[20];
    char* at = digits + sizeof digits;
    do {
        *--at = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    out.append(at, static_cast<size_t>(digits + sizeof digits - at));
}

void appendDecimal(int64_t value, std::string& out) {
    if (value < 0) {
        out += '-';
        // Subtracting as unsigned also works for the lowest int64_t, whose magnitude 2^63 has no
        // positive int64_t.
        appendDecimal(static_cast<uint64_t>(0) - static_cast<uint64_t>(value), out);
    } else {
        appendDecimal(static_cast<uint64_t>(value), out);
    }
}

void appendDouble(double value, std::string& out) {
    if (special(value, out))
        return;
    char text[40];
    snprintf(text, sizeof text, "%.15g", value);
    // 0.1 + 0.2 prints as 0.3 with 15 digits, which is another double, so it becomes
    // 0.30000000000000004.
    if (strtod(text, nullptr) != value)
        snprintf(text, sizeof text, "%.17g", value);
    out += text;
}

void appendFloat(float value, std::string& out) {
    if (special(value, out))
        return;
    char text[40];
    snprintf(text, sizeof text, "%.6g", static_cast<double>(value));
    if (strtof(text, nullptr) != value)
        snprintf(text, sizeof text, "%.9g", static_cast<double>(value));
    out += text;
}

// `decimals` may be at most 19, as 10^20 does not fit `scale`. 1230045 with 4 decimals gives
// 123.0045: the fraction keeps its leading zeros.
void appendFixed(uint64_t value, unsigned decimals, std::string& out) {
    uint64_t scale = 1;
    for (unsigned i = 0; i < decimals; ++i)
        scale *= 10;
    appendDecimal(value / scale, out);
    if (decimals == 0)
        return;
    out += '.';
    uint64_t fraction = value % scale;
    char digits[20];
    for (unsigned i = decimals; i > 0; --i) {
        digits[i - 1] = static_cast<char>('0' + fraction % 10);
        fraction /= 10;
    }
    out.append(digits, decimals);
}

}  // namespace qel::tools::dltdecode
