// The StringUtil helpers that read UTF-8: code point classes and name capitalisation.
#include <ctype.h>
#include <stdint.h>

#include <set>

#include "strings/StringUtil.h"
#include "strings/Utf8.h"

namespace qel::base::strings {

namespace {

struct Range {
    uint32_t first;
    uint32_t last;
};

template <size_t N>
bool inAny(uint32_t cp, const Range (&ranges)[N]) {
    for (const Range& r : ranges) {
        if (cp >= r.first && cp <= r.last) {
            return true;
        }
    }
    return false;
}

// Calls test for every code point of s until it returns false; false when it did.
template <typename Test>
bool allOf(const std::string& s, Test test) {
    const char* p = s.c_str();
    while (*p != '\0') {
        if (!test(Utf8::decodeNext(p))) {
            return false;
        }
    }
    return true;
}

template <typename Test>
bool anyOf(const std::string& s, Test test) {
    return !allOf(s, [&test](uint32_t cp) { return !test(cp); });
}

// Single-byte word delimiters; bytes of multi-byte sequences never are.
bool isDelimiter(unsigned char c) {
    return c < 0x80 && (iscntrl(c) || isspace(c) || ispunct(c));
}

const std::set<std::string>& keptUpper() {
    static const std::set<std::string> words{"AG", "II",  "IV",  "IX",  "VI",
                                             "XI", "OHG", "VII", "III", "VIII"};
    return words;
}

const std::set<std::string>& putLower() {
    static const std::set<std::string> words{"AM",  "AN", "AUF", "BEI", "DE", "DEL", "DEN", "DER",
                                             "DES", "DU", "LA",  "LE",  "OF", "UND", "VAN", "VON"};
    return words;
}

// Lower-cases the code points of s in [begin, end) in place and returns the new end.
size_t lowerRange(std::string& s, size_t begin, size_t end) {
    std::string part = s.substr(begin, end - begin);
    Utf8::toLower(part);
    s.replace(begin, end - begin, part);
    return begin + part.size();
}

// Byte length of the UTF-8 sequence starting at s[i] (at least 1, never past the end).
size_t sequenceLength(const std::string& s, size_t i) {
    const char* start = s.c_str() + i;
    const char* p = start;
    Utf8::decodeNext(p);
    return p == start ? 1 : static_cast<size_t>(p - start);
}

}  // namespace

bool StringUtil::isHalfWidthKatakana(const std::string& s) {
    return !s.empty() && allOf(s, [](uint32_t cp) { return cp >= 0xFF60 && cp <= 0xFF9F; });
}

bool StringUtil::isKatakana(const std::string& s) {
    return allOf(s, [](uint32_t cp) { return cp >= 0x30A0 && cp <= 0x30FF; });
}

bool StringUtil::containsJapanese(const std::string& s) {
    static const Range ranges[] = {
        {0x3000, 0x303F}, {0x3040, 0x309F}, {0x30A0, 0x30FF}, {0x4E00, 0x9FAF}, {0xFF00, 0xFFEF}};
    return anyOf(s, [](uint32_t cp) { return inAny(cp, ranges); });
}

bool StringUtil::containsCjk(const std::string& s) {
    return anyOf(s, [](uint32_t cp) { return cp >= 0x4E00 && cp <= 0x9FFF; });
}

bool StringUtil::containsKana(const std::string& s) {
    static const Range ranges[] = {{0x3040, 0x309F}, {0x30A0, 0x30FF}, {0xFF60, 0xFF9F}};
    return anyOf(s, [](uint32_t cp) { return inAny(cp, ranges); });
}

void StringUtil::capitalizeName(std::string& s) {
    Utf8::toUpper(s);
    size_t i = 0;
    while (i < s.size()) {
        if (isDelimiter(static_cast<unsigned char>(s[i]))) {
            ++i;
            continue;
        }
        const size_t wordStart = i;
        size_t wordEnd = wordStart;
        while (wordEnd < s.size() && !isDelimiter(static_cast<unsigned char>(s[wordEnd]))) {
            ++wordEnd;
        }
        // The first character stays upper case.
        i += sequenceLength(s, i);
        if (i >= wordEnd) {
            continue;
        }
        const std::string word = s.substr(wordStart, wordEnd - wordStart);
        if (keptUpper().count(word) != 0) {
            i = wordEnd;
        } else if (wordStart != 0 && putLower().count(word) != 0) {
            i = lowerRange(s, wordStart, wordEnd);
        } else {
            i = lowerRange(s, i, wordEnd);
        }
    }
}

}  // namespace qel::base::strings
