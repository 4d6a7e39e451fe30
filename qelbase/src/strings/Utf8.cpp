/*
 * Decodes, encodes and checks UTF-8 and builds case mapping, UTF-16 conversion and two string
 * orders on top. Nearly everything that reads text steps through it with decodeNext, which moves
 * the caller's pointer by one sequence and stops at a NUL. Case changes run through one in-place
 * mapper that takes a code point function, and both comparisons share one loop that takes a key
 * function. Only isValid reads the bytes strictly; the decoder accepts them as they come.
 */
#include "strings/Utf8.h"

#include <stdint.h>

#include <functional>

namespace qel::base::strings {

namespace {

inline bool isContinuation(unsigned char c) {
    return (c & 0xC0) == 0x80;
}

// Base letter and variant of the Latin-1 letters U+00C0..U+00FF.
uint32_t latin1Key(uint32_t cp) {
    const uint32_t lowerBit = cp & 0x20;  // set for U+00E0..U+00FF
    const uint32_t letter = cp & ~0x20u;  // the upper-case position U+00C0..U+00DF
    // Puts a capital on an odd variant and its small letter on the next even one: U+00C4 gives 4 *
    // 2 + 1 = 9 and U+00E4 gives 10. Variants stay far below 256, so none reaches the next base
    // letter.
    const uint32_t accented = (cp & 31) * 2 + (lowerBit ? 2 : 1);
    auto key = [](char base, uint32_t variant) {
        return static_cast<uint32_t>(base) * 256 + variant;
    };
    // These two lie among the letters but are signs, so they must be caught before the range tests
    // and join the block for other characters.
    if (cp == 0xD7 || cp == 0xF7) {
        return 0x200000u * 256 + cp;
    }
    if (cp == 0xDF) {
        return key('S', 64);
    }
    if (cp == 0xDD) {
        return key('Y', 59);
    }
    if (cp == 0xFD || cp == 0xFF) {
        return key('Y', accented);
    }
    // The fixed variants follow the same formula as accented: 7 * 2 + 1 = 15 for U+00C7.
    if (letter == 0xC7) {
        return key('C', lowerBit ? 16 : 15);
    }
    if (letter == 0xD1) {
        return key('N', lowerBit ? 36 : 35);
    }
    // From here the tests rise in order and each relies on the earlier ones having returned.
    // U+00E9 has letter 0xC9, passes this test and gets 'E' with variant 20.
    if (letter <= 0xC6) {
        return key('A', accented);
    }
    if (letter <= 0xCB) {
        return key('E', accented);
    }
    if (letter <= 0xCF) {
        return key('I', accented);
    }
    if (letter == 0xD0 || letter == 0xDE) {
        return key('D', accented);
    }
    if (letter <= 0xD8) {
        return key('O', accented);
    }
    return key('U', accented);  // U+00D9..U+00DC
}

inline int sign(uint32_t a, uint32_t b) {
    return a < b ? -1 : (a > b ? 1 : 0);
}

int compareWith(const char* a, const char* b, uint32_t (*key)(uint32_t)) {
    if (a == nullptr || b == nullptr) {
        // Two nulls are equal; otherwise the pointers themselves are ordered. std::less is used
        // because a plain < on unrelated pointers has no guaranteed order.
        return std::less<const char*>()(a, b) ? -1 : (a == b ? 0 : 1);
    }
    while (true) {
        const uint32_t ca = Utf8::decodeNext(a);
        const uint32_t cb = Utf8::decodeNext(b);
        // The end must be tested before the keys: collationKey(0) is a high value and would sort a
        // prefix after the longer text.
        if (ca == 0 || cb == 0) {
            return ca == cb ? 0 : (ca == 0 ? -1 : 1);
        }
        const int result = sign(key(ca), key(cb));
        if (result != 0) {
            return result;
        }
    }
}

uint32_t identity(uint32_t cp) {
    return cp;
}

// Maps every code point of s in place, re-encoding only the ones that change.
void mapInPlace(std::string& s, uint32_t (*map)(uint32_t)) {
    size_t i = 0;
    while (i < s.size()) {
        // decodeNext does not move past a NUL, so an embedded one has to be stepped over here or
        // the loop would never advance.
        if (s[i] == '\0') {
            ++i;
            continue;
        }
        const char* start = s.c_str() + i;
        const char* p = start;
        const uint32_t cp = Utf8::decodeNext(p);
        const size_t length = static_cast<size_t>(p - start);
        // A decoded 0 stands for a sequence cut off by a NUL; its bytes are skipped unchanged.
        const uint32_t mapped = cp == 0 ? 0 : map(cp);
        if (mapped == cp) {
            i += length;
            continue;
        }
        const std::string encoded = Utf8::toUtf8(mapped);
        // May reallocate s, so start and p are dead from here on and are taken anew in each round.
        s.replace(i, length, encoded);
        i += encoded.size();
    }
}

uint32_t upperOf(uint32_t cp) {
    return Utf8::toUpper(cp);
}
uint32_t lowerOf(uint32_t cp) {
    return Utf8::toLower(cp);
}

}  // namespace

// Moves p by at least one byte unless it is null or at a NUL, which lets callers loop until the
// NUL. For E3 81 82 the lead gives 3, then 3 * 64 + 1 = 193, then 193 * 64 + 2 = 0x3042.
uint32_t Utf8::decodeNext(const char*& p) {
    if (p == nullptr || *p == '\0') {
        return 0;
    }
    const unsigned char lead = static_cast<unsigned char>(*p++);
    if (lead < 0x80) {
        return lead;
    }
    int following;
    uint32_t cp;
    if ((lead & 0xE0) == 0xC0) {
        following = 1;
        cp = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
        following = 2;
        cp = lead & 0x0F;
    } else {
        following = 3;
        cp = lead & 0x07;
    }
    for (int i = 0; i < following; ++i) {
        const unsigned char c = static_cast<unsigned char>(*p);
        // Leaves p on the NUL, so a cut-off sequence cannot carry the caller past the end of the
        // text.
        if (c == 0) {
            return 0;
        }
        ++p;
        cp = (cp << 6) | (c & 0x3F);
    }
    return cp;
}

// The caller provides room for up to 4 bytes; no terminator is written. U+00E9 becomes C3 A9.
// Above 0x10FFFF it returns 0 and leaves out where it was.
size_t Utf8::encode(uint32_t cp, char*& out) {
    unsigned char* o = reinterpret_cast<unsigned char*>(out);
    size_t count;
    if (cp < 0x80) {
        o[0] = static_cast<unsigned char>(cp);
        count = 1;
    } else if (cp < 0x800) {
        o[0] = static_cast<unsigned char>(0xC0 | (cp >> 6));
        o[1] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
        count = 2;
    } else if (cp < 0x10000) {
        o[0] = static_cast<unsigned char>(0xE0 | (cp >> 12));
        o[1] = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
        o[2] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
        count = 3;
    } else if (cp <= 0x10FFFF) {
        o[0] = static_cast<unsigned char>(0xF0 | (cp >> 18));
        o[1] = static_cast<unsigned char>(0x80 | ((cp >> 12) & 0x3F));
        o[2] = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
        o[3] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
        count = 4;
    } else {
        return 0;
    }
    out += count;
    return count;
}

std::string Utf8::toUtf8(uint32_t cp) {
    char buffer[4];
    char* out = buffer;
    const size_t count = encode(cp, out);
    // A code point that encode refuses has count 0 and yields an empty string.
    return std::string(buffer, count);
}

bool Utf8::isValid(const char* s) {
    if (s == nullptr) {
        return false;
    }
    const unsigned char* p = reinterpret_cast<const unsigned char*>(s);
    while (*p != 0) {
        const unsigned char lead = *p++;
        if (lead < 0x80) {
            continue;
        }
        int following;
        uint32_t cp;
        // C0 and C1 could only start two-byte forms of values below 0x80, which fit in one byte.
        if ((lead & 0xE0) == 0xC0 && lead > 0xC1) {
            following = 1;
            cp = lead & 0x1F;
        } else if ((lead & 0xF0) == 0xE0) {
            following = 2;
            cp = lead & 0x0F;
        } else if ((lead & 0xF8) == 0xF0) {
            following = 3;
            cp = lead & 0x07;
        } else {
            return false;  // a continuation byte, C0, C1 or F8..FF as lead
        }
        for (int i = 0; i < following; ++i, ++p) {
            if (!isContinuation(*p)) {
                return false;  // also the terminating NUL
            }
            cp = (cp << 6) | (*p & 0x3F);
        }
        // Needed because a four-byte lead can carry more than Unicode allows: F4 90 80 80 decodes
        // to 0x110000.
        if (cp > 0x10FFFF) {
            return false;
        }
    }
    return true;
}

size_t Utf8::length(const char* s) {
    size_t count = 0;
    while (s != nullptr && *s != '\0') {
        // Advances the local copy of the pointer, so code points are counted, not bytes; null
        // gives 0.
        decodeNext(s);
        ++count;
    }
    return count;
}

bool Utf8::isUpper(uint32_t cp) {
    return (cp >= 'A' && cp <= 'Z') || (cp >= 0xC0 && cp <= 0xDE) || (cp >= 0xFF21 && cp <= 0xFF3A);
}

bool Utf8::isLower(uint32_t cp) {
    // U+00DF and U+00FF are in neither case range and so pass through both mappings unchanged; the
    // capital of U+00FF is not 0x20 away.
    return (cp >= 'a' && cp <= 'z') || (cp >= 0xE0 && cp <= 0xFE) || (cp >= 0xFF41 && cp <= 0xFF5A);
}

// Every pair in these ranges is 0x20 apart.
uint32_t Utf8::toUpper(uint32_t cp) {
    return isLower(cp) ? cp - 0x20 : cp;
}

uint32_t Utf8::toLower(uint32_t cp) {
    return isUpper(cp) ? cp + 0x20 : cp;
}

uint32_t Utf8::swapCase(uint32_t cp) {
    if (isUpper(cp)) {
        return cp + 0x20;
    }
    return isLower(cp) ? cp - 0x20 : cp;
}

void Utf8::toUpper(std::string& s) {
    // Both members of a case pair take the same number of bytes, so well-formed text keeps its
    // length.
    mapInPlace(s, upperOf);
}

void Utf8::toLower(std::string& s) {
    mapInPlace(s, lowerOf);
}

size_t Utf8::toUtf16(const std::string& s, std::vector<uint16_t>& out) {
    out.clear();
    const char* p = s.c_str();
    while (*p != '\0') {
        out.push_back(static_cast<uint16_t>(decodeNext(p)));
    }
    return out.size();
}

size_t Utf8::fromUtf16(const std::vector<uint16_t>& units, std::string& out) {
    out.clear();
    for (const uint16_t unit : units) {
        out += toUtf8(unit);
    }
    // Counts the units read, not the bytes written to out.
    return units.size();
}

void Utf8::removeChars(const std::set<uint16_t>& set, std::string& s) {
    std::string kept;
    kept.reserve(s.size());
    const char* p = s.c_str();
    while (*p != '\0') {
        const char* start = p;
        const uint32_t cp = decodeNext(p);
        // The size test comes before the cast, which would otherwise turn U+13042 into 0x3042 and
        // could remove it by mistake. Kept sequences are copied byte for byte, not encoded again.
        if (cp > 0xFFFF || set.count(static_cast<uint16_t>(cp)) == 0) {
            kept.append(start, p);
        }
    }
    s.swap(kept);
}

// Orders letters A to Z with their variants first, then U+0100 to U+FFFFF by code point, then
// digits, then the remaining characters below U+00C0. 'A' gives 65 * 256 = 16640 and 'a' 16641,
// still below 'B' at 16896.
uint32_t Utf8::collationKey(uint32_t cp) {
    if (cp >= 0x100) {
        return cp * 256;
    }
    if (cp >= 'A' && cp <= 'Z') {
        return cp * 256;
    }
    if (cp >= 'a' && cp <= 'z') {
        return (cp - 0x20) * 256 + 1;
    }
    if (cp >= 0xC0) {
        return latin1Key(cp);
    }
    if (cp >= '0' && cp <= '9') {
        return 0x100000u * 256 + cp;
    }
    return 0x200000u * 256 + cp;
}

int Utf8::compareKeys(uint32_t a, uint32_t b) {
    return sign(collationKey(a), collationKey(b));
}

int Utf8::compareCollated(const char* a, const char* b) {
    // The first differing key decides, case included: "ab" sorts after "AC", because 'a' already
    // ranks behind 'A'.
    return compareWith(a, b, collationKey);
}

int Utf8::compareCodePoints(const char* a, const char* b) {
    return compareWith(a, b, identity);
}

}  // namespace qel::base::strings
