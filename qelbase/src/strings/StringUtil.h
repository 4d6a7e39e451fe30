#pragma once

#include <stddef.h>

#include <functional>
#include <string>
#include <vector>

namespace qel::base::strings {

// String helpers of the base layer. Everything works on bytes of std::string; the Japanese and
// name helpers decode UTF-8 (see Utf8.h).
class StringUtil {
public:
    StringUtil() = delete;

    // The callback of substitute: the replacement for the text between the delimiters.
    using Resolver = std::function<std::string(const std::string& name)>;

    // The UTF-8 byte-order mark, the bytes EF BB BF.
    static const std::string& utf8Bom();

    // In place: remove every character contained in chars from the start / end / both ends.
    // A null chars leaves s unchanged.
    static void trimLeft(std::string& s, const char* chars);
    static void trimRight(std::string& s, const char* chars);
    static void trim(std::string& s, const char* chars);

    // False when s is shorter than the other text. The case-insensitive forms fold with tolower.
    static bool startsWith(const std::string& s, const std::string& prefix,
                           bool caseSensitive = true);
    static bool endsWith(const std::string& s, const std::string& suffix,
                         bool caseSensitive = true);
    static bool contains(const std::string& s, const std::string& part, bool caseSensitive = true);

    // Byte-wise tolower / toupper copies.
    static std::string toLower(const std::string& s);
    static std::string toUpper(const std::string& s);

    // Pieces of s between occurrences of separator, in order. An empty piece is dropped when
    // skipEmpty is set (tested before trimming); each kept piece is trimmed with trimChars when
    // that is not null. An empty s gives one empty piece unless skipEmpty is set.
    static void split(const std::string& s, const std::string& separator,
                      std::vector<std::string>& out, bool skipEmpty = false,
                      const char* trimChars = nullptr);
    // The non-empty components of path between "/"; an absolute path starts with "/".
    static void splitPath(const std::string& path, std::vector<std::string>& out);
    // White-space separated tokens; double quotes group, quotes and backslashes stay in the
    // token.
    static void tokenize(const std::string& s, std::vector<std::string>& out);

    // One pass over s: every open + name + close is replaced by callback(name); the inserted
    // text is not scanned again. With the same single character for both delimiters, a doubled
    // delimiter stands for the character itself. An unmatched opener stays as text.
    static void substitute(std::string& s, const std::string& open, const std::string& close,
                           const Resolver& callback);

    // In place: replaces every occurrence of from in s, left to right in one pass over the
    // original text; the inserted text is not scanned again.
    static void replaceAll(const std::string& from, const std::string& to, std::string& s);
    // Copy with every backslash turned into "/".
    static std::string toUnixPath(const std::string& s);
    // In place: cuts any of the suffixes from the end of s until none matches.
    static void removeSuffixes(std::string& s, const std::vector<std::string>& suffixes,
                               bool caseSensitive = true);
    // In place: "before<sep>after" becomes "afterbefore"; unchanged without separator.
    static void rotateAround(const std::string& separator, std::string& s);

    // Bounded copy into dst of size bytes, always terminated. False when dst is null, size is 0
    // or src had to be cut; a null src gives "".
    static bool copyString(char* dst, const char* src, size_t size);
    // Length of s up to its first NUL within max bytes, else max (0 for null).
    static size_t boundedLength(const char* s, size_t max);
    // Copy in which every "%" is replaced by a random lower-case hex digit.
    static std::string randomizeTemplate(const std::string& s);

    // Two hex digits per byte, most significant nibble first.
    static std::string toHex(const void* bytes, size_t count, bool upperCase = false);
    // "0x" and the value sign-extended to 64 bits in upper-case hex, at least 8 digits.
    static std::string toHexString(int value);
    static std::string toString(long double value);
    static std::string toString(unsigned long long value);
    static std::string toString(long long value);
    // 0 when no unsigned number could be read.
    static unsigned int parseUInt(const std::string& s);

    // Code point classes of UTF-8 text.
    static bool isHalfWidthKatakana(const std::string& s);
    static bool isKatakana(const std::string& s);
    static bool containsJapanese(const std::string& s);
    static bool containsCjk(const std::string& s);
    static bool containsKana(const std::string& s);

    // In place: "LUDWIG VAN BEETHOVEN STRASSE II" becomes "Ludwig van Beethoven Strasse II".
    static void capitalizeName(std::string& s);
};

}  // namespace qel::base::strings
