// What the printf formatter's parts share: the output that keeps the first bytes and counts the
// rest, and one parsed conversion.
#pragma once

#include <float.h>
#include <stddef.h>
#include <stdint.h>
#include <string.h>

namespace qel::base::strings::printf_detail {

// Writes into [buffer, buffer + size - 1) and counts every byte, also those that no longer fit:
// the result is the length the whole text would have, as vsnprintf's is, while the bytes past
// the buffer cost only their count.
class PrintfOutput {
public:
    PrintfOutput(char* buffer, size_t size)
        : m_At(buffer), m_End(size != 0 ? buffer + size - 1 : buffer), m_HasBuffer(size != 0) {}

    size_t room() const { return static_cast<size_t>(m_End - m_At); }
    bool full() const { return m_At == m_End; }

    void put(const char* text, size_t length) {
        m_Total += length;
        size_t n = room();
        if (length < n)
            n = length;
        char* const at = m_At;  // a local, which the byte stores below cannot alias
        if (n < 16) {
            // Most pieces are a few bytes: a loop beats a call into memcpy.
            for (size_t i = 0; i < n; ++i)
                at[i] = text[i];
        } else {
            memcpy(at, text, n);
        }
        m_At = at + n;
    }
    void put(char c) {
        ++m_Total;
        if (m_At != m_End)
            *m_At++ = c;
    }
    void fill(char c, uint64_t count) {
        if (count == 0)
            return;
        m_Total += count;
        const size_t n = count < room() ? static_cast<size_t>(count) : room();
        char* const at = m_At;
        if (n < 16) {
            for (size_t i = 0; i < n; ++i)
                at[i] = c;
        } else {
            memset(at, c, n);
        }
        m_At = at + n;
    }

    // For a piece that another function writes itself (at most room() + 1 bytes, the last one
    // a terminator that later bytes overwrite) and whose full length it returns.
    char* cursor() { return m_HasBuffer ? m_At : nullptr; }
    void advance(size_t length) {
        m_Total += length;
        m_At += length < room() ? length : room();
    }

    // The text's length, or -1 when it is beyond what an int holds (vsnprintf's EOVERFLOW).
    int finish() {
        if (m_HasBuffer)
            *m_At = '\0';
        return m_Total > 0x7FFFFFFFU ? -1 : static_cast<int>(m_Total);
    }

private:
    char* m_At;
    char* m_End;
    uint64_t m_Total = 0;
    bool m_HasBuffer;
};

// One conversion after its flags, width and precision are known.
struct PrintfSpec {
    uint64_t width = 0;
    int precision = -1;  // -1: none given
    char conversion = 0;
    bool left = false;
    bool plus = false;
    bool space = false;
    bool alternate = false;
    bool zero = false;  // zero padding in effect: the flag given and not left-justified
};

// Sign, prefix, then the body as text + zeros + text, padded to the width as the flags say;
// the zeros between the texts are digits that need not be produced one by one.
void putPadded(PrintfOutput& out, const PrintfSpec& spec, char sign, const char* prefix,
               size_t prefixLength, const char* head, size_t headLength, uint64_t zeros,
               const char* tail, size_t tailLength, bool zeroPad);

// The decimal digits of `value`, written backwards so that they end at `end`; returns the first.
char* decimalDigits(char* end, uint64_t value);

// %f %F %e %E %g %G %a %A of a double, as glibc writes them in the C locale.
void putDouble(PrintfOutput& out, const PrintfSpec& spec, double value);

#if LDBL_MANT_DIG == 64
// The same for an x87 long double, its digits exact from integer arithmetic. False, having
// written nothing, for what it leaves to the caller: a value beyond about 10^850 or below about
// 10^-360 (no double is), or a text of over 1,400 digits that are not all zeros.
bool putLongDouble(PrintfOutput& out, const PrintfSpec& spec, long double value);
#endif

}  // namespace qel::base::strings::printf_detail
