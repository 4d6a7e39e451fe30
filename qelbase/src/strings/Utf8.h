#pragma once

#include <stddef.h>
#include <stdint.h>

#include <set>
#include <string>
#include <vector>

namespace qel::base::strings {

// UTF-8 helpers on NUL-terminated text. Code points are unsigned 32-bit values.
class Utf8 {
public:
    Utf8() = delete;

    // The next code point at p, advancing p past it; 0 at the end (p unchanged), for null p or
    // for a sequence cut short by NUL.
    static uint32_t decodeNext(const char*& p);
    // Writes 1 to 4 bytes at out and advances it; nothing above U+10FFFF. Returns the count.
    static size_t encode(uint32_t cp, char*& out);
    static std::string toUtf8(uint32_t cp);
    // Structural check of the byte sequences; false for null.
    static bool isValid(const char* s);
    // Number of code points.
    static size_t length(const char* s);

    // Case of Basic Latin, Latin-1 and full-width Latin letters; others are unchanged.
    static bool isUpper(uint32_t cp);
    static bool isLower(uint32_t cp);
    static uint32_t toUpper(uint32_t cp);
    static uint32_t toLower(uint32_t cp);
    static uint32_t swapCase(uint32_t cp);
    // In place over code points.
    static void toUpper(std::string& s);
    static void toLower(std::string& s);

    // One 16-bit unit per code point (code points above U+FFFF are cut to 16 bits) and back.
    // Both return the number of units.
    static size_t toUtf16(const std::string& s, std::vector<uint16_t>& out);
    static size_t fromUtf16(const std::vector<uint16_t>& units, std::string& out);
    // In place: drops every code point contained in set.
    static void removeChars(const std::set<uint16_t>& set, std::string& s);

    // base * 256 + variant: letters by base letter regardless of accent and case, then other
    // scripts, then digits, then everything else.
    static uint32_t collationKey(uint32_t cp);
    // The collation keys of two code points compared: -1, 0 or 1.
    static int compareKeys(uint32_t a, uint32_t b);
    // Code point by code point with collationKey; a null text sorts first. -1, 0 or 1.
    static int compareCollated(const char* a, const char* b);
    // The same with the code point values as keys.
    static int compareCodePoints(const char* a, const char* b);
    // Katakana order in three levels: gojuon order with small kana weighed like their large form
    // (half-width voicing marks ignored), then with the voicing marks, then with small kana
    // before their large form. Other units weigh themselves. Negative, 0 or positive.
    static int compareKana(const std::string& a, const std::string& b);
};

}  // namespace qel::base::strings
