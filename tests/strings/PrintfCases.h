// Random printf formats with matching arguments, for comparing the record path's formatter with
// glibc's vsnprintf: the suite draws them from a seeded generator, the fuzz target from its
// input. The arguments are laid out as the ABI lays out variadic arguments passed on the stack,
// so one va_list made from them serves any mix of types.
#pragma once

#include <float.h>
#include <limits.h>
#include <math.h>
#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <wchar.h>

#include <string>

#include "strings/PrintfFormat.h"

namespace qel::test::printf_cases {

#if defined(__x86_64__)
constexpr bool kCanBuildVaList = true;
#else
constexpr bool kCanBuildVaList = false;
#endif

// Variadic arguments in the stack layout of the x86-64 ABI: 8 bytes each, a long double 16
// bytes at a 16-byte boundary.
class Arguments {
public:
    void addWord(uint64_t value) {
        if (m_Used + 8 <= sizeof m_Area) {
            memcpy(m_Area + m_Used, &value, 8);
            m_Used += 8;
        }
    }
    void addDouble(double value) {
        uint64_t bits;
        memcpy(&bits, &value, 8);
        addWord(bits);
    }
    void addLongDouble(long double value) {
        m_Used = (m_Used + 15) & ~static_cast<size_t>(15);
        if (m_Used + 16 <= sizeof m_Area) {
            memset(m_Area + m_Used, 0, 16);
            memcpy(m_Area + m_Used, &value, 10);
            m_Used += 16;
        }
    }
    void clear() { m_Used = 0; }

#if defined(__x86_64__)
    // A va_list whose register parts are used up, so that every argument comes from the area.
    void start(va_list list) {
        struct Raw {
            unsigned gpOffset;
            unsigned fpOffset;
            void* overflowArea;
            void* saveArea;
        };
        static_assert(sizeof(va_list) == sizeof(Raw), "x86-64 va_list");
        Raw* raw = reinterpret_cast<Raw*>(list);
        raw->gpOffset = 48;
        raw->fpOffset = 176;
        raw->overflowArea = m_Area;
        raw->saveArea = m_Area;
    }
#endif

private:
    alignas(16) unsigned char m_Area[512];
    size_t m_Used = 0;
};

// Strings the %s conversions point to; the long ones reach past a record's 1024 bytes.
struct Texts {
    Texts() : long1(1500, 'L'), long2(700, 'M') {
        for (size_t i = 0; i < long1.size(); i += 97)
            long1[i] = ' ';
        for (size_t i = 0; i < sizeof wide / sizeof wide[0] - 1; ++i)
            wide[i] = static_cast<wchar_t>('a' + i % 26);
        wide[sizeof wide / sizeof wide[0] - 1] = 0;
    }
    std::string long1;
    std::string long2;
    wchar_t wide[40];
};

inline const Texts& texts() {
    static const Texts instance;
    return instance;
}

struct Case {
    std::string format;
    Arguments arguments;
    size_t size = 0;  // the buffer size given to both functions
};

// `pick(n)` gives a number below n. A case has up to five conversions between short literals.
template <typename Pick>
void makeCase(Case& c, Pick&& pick) {
    c.format.clear();
    c.arguments.clear();
    static const size_t kSizes[] = {0, 1, 2, 3, 7, 16, 40, 100, 1024, 1024, 1024, 1024};
    c.size = kSizes[pick(sizeof kSizes / sizeof kSizes[0])];
    static const char* const kLiterals[] = {"", "", "a", " ", "value ", "|", "äö", "%%", "\n"};
    static long long stored[2];  // for %n, which glibc writes through (8 bytes for %lln)
    const auto any64 = [&]() -> uint64_t {
        uint64_t v = 0;
        for (int i = 0; i < 4; ++i)
            v = (v << 16) | pick(65536);
        return v;
    };
    const auto integer = [&]() -> uint64_t {
        switch (pick(6)) {
            case 0:
                return pick(10);
            case 1:
                return 0 - static_cast<uint64_t>(pick(300));
            case 2:
                return pick(100000);
            case 3:
                return static_cast<uint64_t>(static_cast<int32_t>(any64()));
            case 4:
                return any64() >> pick(64);
            default:
                return any64();
        }
    };
    const auto real = [&]() -> double {
        switch (pick(10)) {
            case 0: {
                static const double kSpecial[] = {
                    0.0,  -0.0,     INFINITY, -INFINITY, NAN,   -NAN, 5e-324, DBL_MIN, DBL_MAX,
                    1.0,  0.5,      1.5,      2.5,       0.125, 9.5,  99.995, 0.05,    1e-5,
                    1e-4, 123456.5, 999999.5, 9999995.0, 1e15,  1e16, 1e22};
                return kSpecial[pick(sizeof kSpecial / sizeof kSpecial[0])];
            }
            case 1: {
                // Random bits: any double at all.
                const uint64_t bits = any64();
                double v;
                memcpy(&v, &bits, 8);
                return v;
            }
            case 2:
                return static_cast<double>(static_cast<int>(pick(2000000)) - 1000000) / 100.0;
            case 3:
                // Ties at many positions: k / 2^n.
                return ldexp(static_cast<double>(pick(1 << 20)), -static_cast<int>(pick(40)));
            case 4:
                return ldexp(static_cast<double>(any64() >> 11), static_cast<int>(pick(200)) - 100);
            case 5:
                return static_cast<double>(pick(1000)) + 0.5;
            default:
                return (static_cast<double>(pick(1000000)) / 1000.0) *
                       pow(10.0, static_cast<int>(pick(40)) - 20);
        }
    };

    const int conversions = 1 + static_cast<int>(pick(5));
    bool storing = false;
    bool libcOnly = false;  // a construct left to glibc, where %n would show the format instead
    std::string pending;
    for (int k = 0; k < conversions; ++k) {
        c.format += kLiterals[pick(sizeof kLiterals / sizeof kLiterals[0])];
        std::string spec = "%";
        const int flags = static_cast<int>(pick(4));
        for (int i = 0; i < flags; ++i)
            spec += "-+ #0"[pick(5)];
        if (pick(40) == 0) {
            spec += pick(2) ? "'" : "I";
            libcOnly = true;
        }
        switch (pick(6)) {
            case 0:
                spec += std::to_string(1 + pick(30));
                break;
            case 1:
                if (pick(8) == 0)
                    spec += std::to_string(1 + pick(1100));
                break;
            case 2:
                spec += "*";
                c.arguments.addWord(static_cast<uint64_t>(static_cast<int64_t>(pick(61)) - 30));
                break;
            default:
                break;
        }
        switch (pick(6)) {
            case 0:
                spec += ".";
                break;
            case 1:
                spec += "." + std::to_string(pick(25));
                break;
            case 2:
                spec += ".*";
                c.arguments.addWord(static_cast<uint64_t>(static_cast<int64_t>(pick(41)) - 10));
                break;
            case 3:
                if (pick(8) == 0)
                    spec += "." + std::to_string(pick(1100));
                break;
            default:
                break;
        }
        static const char* const kLengths[] = {"",   "",  "",  "",  "hh", "h", "l",
                                               "ll", "L", "q", "j", "z",  "Z", "t"};
        const std::string length = kLengths[pick(sizeof kLengths / sizeof kLengths[0])];
        spec += length;
        static const char kConversions[] = "diuoxXbBcspnfFeEgGaA%diufeg";
        char conversion = kConversions[pick(sizeof kConversions - 1)];
        if (pick(60) == 0) {
            // Malformed, or glibc's own %m: conversions that take no argument.
            conversion = "kwHym"[pick(5)];
            libcOnly = true;
        }
        spec += conversion;
        if ((length == "h" || length == "hh") && strchr("diuoxXbBn%", conversion) == nullptr)
            libcOnly = true;  // glibc reads these as it reads argument positions
        const bool wideLength = length == "l" || length == "ll" || length == "L" || length == "q" ||
                                length == "j" || length == "z" || length == "Z" || length == "t";
        const bool longDouble = length == "L" || length == "ll" || length == "q";
        switch (conversion) {
            case 'd':
            case 'i':
            case 'u':
            case 'o':
            case 'x':
            case 'X':
            case 'b':
            case 'B':
                c.arguments.addWord(integer());
                break;
            case 'c':
                if (wideLength) {
                    c.arguments.addWord(pick(2) ? 'w' : 'A' + pick(26));
                } else {
                    c.arguments.addWord(integer());
                }
                break;
            case 's': {
                if (wideLength) {
                    c.arguments.addWord(reinterpret_cast<uintptr_t>(texts().wide + pick(40)));
                    break;
                }
                static const char* const kStrings[] = {"", "x", "text", "äöü€", "a b c"};
                const char* text = nullptr;
                switch (pick(6)) {
                    case 0:
                        text = nullptr;
                        break;
                    case 1:
                        text = texts().long1.c_str() + pick(1500);
                        break;
                    case 2:
                        text = texts().long2.c_str() + pick(700);
                        break;
                    default:
                        text = kStrings[pick(sizeof kStrings / sizeof kStrings[0])];
                        break;
                }
                c.arguments.addWord(reinterpret_cast<uintptr_t>(text));
                break;
            }
            case 'p':
                c.arguments.addWord(pick(4) == 0 ? 0 : integer());
                break;
            case 'n':
                storing = true;
                c.arguments.addWord(reinterpret_cast<uintptr_t>(stored));
                break;
            case 'f':
            case 'F':
            case 'e':
            case 'E':
            case 'g':
            case 'G':
            case 'a':
            case 'A':
                if (longDouble) {
                    long double v = real();
                    if (pick(3) == 0) {
                        // Digits beyond a double's.
                        v = ldexpl(static_cast<long double>(any64() | (1ULL << 63)),
                                   pick(16) == 0 ? static_cast<int>(pick(33000)) - 16500
                                                 : static_cast<int>(pick(400)) - 230);
                        if (pick(2))
                            v = -v;
                    }
                    c.arguments.addLongDouble(v);
                } else {
                    c.arguments.addDouble(real());
                }
                break;
            default:
                break;
        }
        c.format += spec;
    }
    c.format += kLiterals[pick(sizeof kLiterals / sizeof kLiterals[0])];
    if (storing && libcOnly) {
        // %n in a format left to glibc shows the format instead; the suite tests that apart.
        for (char& ch : c.format)
            if (ch == 'n')
                ch = 'd';
    }
}

// The shortest start of the case's format, cut before a '%', that already formats differently:
// it shows which conversion is at fault.
inline std::string firstDifference(const Case& c) {
    Case part = c;
    for (size_t cut = 1; cut <= c.format.size(); ++cut) {
        if (cut < c.format.size() && c.format[cut] != '%')
            continue;
        part.format = c.format.substr(0, cut);
        static char ours[1200];
        static char theirs[1200];
        memset(ours, 'Q', sizeof ours);
        memset(theirs, 'Q', sizeof theirs);
#if defined(__x86_64__)
        va_list a;
        va_list b;
        part.arguments.start(a);
        part.arguments.start(b);
        const int n1 = qel::base::strings::formatPrintf(ours, 1100, part.format.c_str(), a);
        const int n2 = vsnprintf(theirs, 1100, part.format.c_str(), b);
        if (n1 != n2 || memcmp(ours, theirs, sizeof ours) != 0)
            return part.format + " -> " + std::to_string(n1) + " \"" +
                   std::string(ours, strnlen(ours, 1100)) + "\", vsnprintf " + std::to_string(n2) +
                   " \"" + std::string(theirs, strnlen(theirs, 1100)) + "\"";
#endif
    }
    return "(no shorter start differs)";
}

// Formats a case with both functions into buffers of c.size bytes filled with 'Q' beforehand;
// true when results and all bytes agree. On a difference `report` gets both texts.
template <typename Report>
bool sameAsLibc(Case& c, Report&& report) {
    static char ours[1200];
    static char theirs[1200];
    memset(ours, 'Q', sizeof ours);
    memset(theirs, 'Q', sizeof theirs);
#if defined(__x86_64__)
    va_list a;
    va_list b;
    c.arguments.start(a);
    c.arguments.start(b);
    const int n1 = qel::base::strings::formatPrintf(ours, c.size, c.format.c_str(), a);
    const int n2 = vsnprintf(theirs, c.size, c.format.c_str(), b);
#else
    const int n1 = 0;
    const int n2 = 0;
#endif
    if (n1 == n2 && memcmp(ours, theirs, sizeof ours) == 0)
        return true;
    report(n1, n2, std::string(ours, strnlen(ours, c.size)),
           std::string(theirs, strnlen(theirs, c.size)));
    return false;
}

}  // namespace qel::test::printf_cases
