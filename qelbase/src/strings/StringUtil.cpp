/*
 * Implements the byte-oriented string helpers: trimming, comparing, splitting, replacing, bounded
 * copying and number conversion. They are static and keep no state of their own, apart from a
 * constant byte-order mark and the C library's random generator behind randomizeTemplate. The ones
 * that replace text build a new string while scanning the unchanged original and swap it in at the
 * end, so inserted text is not matched again. Splitting passes its pieces through one helper that
 * drops or trims them.
 */
#include "strings/StringUtil.h"

#include <ctype.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <sstream>

namespace qel::base::strings {

namespace {

// The cast matters because tolower is undefined for negative values other than EOF, and a plain
// char from 0x80 up may be negative.
inline char lowerChar(char c) {
    return static_cast<char>(tolower(static_cast<unsigned char>(c)));
}

// The caller must make sure that offset + part.size() does not exceed s.size(); the
// case-insensitive loop indexes s without a check.
bool equalAt(const std::string& s, size_t offset, const std::string& part, bool caseSensitive) {
    if (caseSensitive) {
        return s.compare(offset, part.size(), part) == 0;
    }
    for (size_t i = 0; i < part.size(); ++i) {
        if (lowerChar(s[offset + i]) != lowerChar(part[i])) {
            return false;
        }
    }
    return true;
}

// Appends one piece of split: the emptiness test comes before trimming.
void addPiece(std::string piece, std::vector<std::string>& out, bool skipEmpty,
              const char* trimChars) {
    // Because of this order a blank piece survives skipEmpty: "a, ,b" split at "," with trimChars
    // " " gives "a", "" and "b".
    if (piece.empty() && skipEmpty) {
        return;
    }
    StringUtil::trim(piece, trimChars);
    out.push_back(std::move(piece));
}

}  // namespace

const std::string& StringUtil::utf8Bom() {
    static const std::string bom("\xEF\xBB\xBF");
    return bom;
}

void StringUtil::trimLeft(std::string& s, const char* chars) {
    if (chars == nullptr) {
        return;
    }
    // When s holds nothing but chars, the search returns npos and erase(0, npos) empties it.
    s.erase(0, s.find_first_not_of(chars));
}

void StringUtil::trimRight(std::string& s, const char* chars) {
    if (chars == nullptr) {
        return;
    }
    const size_t last = s.find_last_not_of(chars);
    s.erase(last == std::string::npos ? 0 : last + 1);
}

void StringUtil::trim(std::string& s, const char* chars) {
    // Cutting the end first leaves trimLeft fewer characters to move down.
    trimRight(s, chars);
    trimLeft(s, chars);
}

bool StringUtil::startsWith(const std::string& s, const std::string& prefix, bool caseSensitive) {
    return s.size() >= prefix.size() && equalAt(s, 0, prefix, caseSensitive);
}

bool StringUtil::endsWith(const std::string& s, const std::string& suffix, bool caseSensitive) {
    // The size test must come first, since s.size() - suffix.size() would wrap around for a longer
    // suffix. An empty suffix matches any s.
    return s.size() >= suffix.size() && equalAt(s, s.size() - suffix.size(), suffix, caseSensitive);
}

bool StringUtil::contains(const std::string& s, const std::string& part, bool caseSensitive) {
    if (s.size() < part.size()) {
        return false;
    }
    if (caseSensitive) {
        return s.find(part) != std::string::npos;
    }
    // Folds both texts into copies, so each call costs two temporary strings.
    return toLower(s).find(toLower(part)) != std::string::npos;
}

std::string StringUtil::toLower(const std::string& s) {
    std::string result(s);
    for (char& c : result) {
        c = lowerChar(c);
    }
    return result;
}

std::string StringUtil::toUpper(const std::string& s) {
    std::string result(s);
    for (char& c : result) {
        c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    }
    return result;
}

void StringUtil::split(const std::string& s, const std::string& separator,
                       std::vector<std::string>& out, bool skipEmpty, const char* trimChars) {
    // Cleared before s is read, so neither s nor separator may be an element of out.
    out.clear();
    size_t start = 0;
    // An empty separator would match everywhere without advancing: s stays one piece.
    if (!separator.empty()) {
        for (size_t found = s.find(separator); found != std::string::npos;
             found = s.find(separator, start)) {
            addPiece(s.substr(start, found - start), out, skipEmpty, trimChars);
            start = found + separator.size();
        }
    }
    // The rest after the last separator is a piece too, even when empty: "a,b," gives "a", "b" and
    // "" without skipEmpty.
    addPiece(s.substr(start), out, skipEmpty, trimChars);
}

void StringUtil::splitPath(const std::string& path, std::vector<std::string>& out) {
    split(path, "/", out, true);
    // The leading "/" yields only an empty piece, which split has dropped, so it is put back by
    // hand: "/usr//lib" becomes "/", "usr", "lib".
    if (!path.empty() && path[0] == '/') {
        out.insert(out.begin(), "/");
    }
}

void StringUtil::tokenize(const std::string& s, std::vector<std::string>& out) {
    out.clear();
    std::string token;
    // Holds the open quote character, or 0 outside quotes. White space ends a token only while it
    // is 0, so a "b c" d gives three tokens, the second with its quotes.
    char quote = 0;
    char previous = 0;
    for (const char c : s) {
        if (quote == 0 && isspace(static_cast<unsigned char>(c))) {
            if (!token.empty()) {
                out.push_back(token);
                token.clear();
            }
        } else {
            token += c;
            // A quote preceded by a backslash does not close the group. The opening test is an
            // else branch, so the closing quote cannot open a new group at once.
            if (quote != 0 && c == quote && previous != '\\') {
                quote = 0;
            } else if (quote == 0 && c == '"') {
                quote = c;
            }
        }
        previous = c;
    }
    // The last token has no white space behind it to push it; an unclosed group also ends up here.
    if (!token.empty()) {
        out.push_back(token);
    }
}

void StringUtil::substitute(std::string& s, const std::string& open, const std::string& close,
                            const Resolver& callback) {
    // Empty delimiters would match without advancing.
    if (open.empty() || close.empty() || !callback) {
        return;
    }
    // Traced with "%" for both delimiters, "a%X%b%%" gives "a", callback("X"), "b" and a literal
    // "%". With two different delimiters, nothing between them means callback("").
    const bool doubledIsLiteral = open.size() == 1 && open == close;
    // Built in a new string: editing s in place would move its tail once per reference.
    std::string result;
    size_t position = 0;
    while (true) {
        const size_t opening = s.find(open, position);
        if (opening == std::string::npos) {
            break;
        }
        const size_t nameStart = opening + open.size();
        const size_t closing = s.find(close, nameStart);
        // Without a closing delimiter the opener and everything after it are copied unchanged by
        // the final append.
        if (closing == std::string::npos) {
            break;
        }
        result.append(s, position, opening - position);
        if (closing == nameStart && doubledIsLiteral) {
            result += open;
            position = closing + 1;
            continue;
        }
        // The callback runs while s is still being scanned, so it must not modify s. If it throws,
        // s keeps its old content.
        result += callback(s.substr(nameStart, closing - nameStart));
        position = closing + close.size();
    }
    // Each replacement moves position past at least one delimiter, so 0 proves that there was
    // none.
    if (position == 0) {
        return;  // nothing replaced
    }
    result.append(s, position, std::string::npos);
    s.swap(result);
}

void StringUtil::replaceAll(const std::string& from, const std::string& to, std::string& s) {
    if (from.empty()) {
        return;
    }
    // One pass over the original text: replacing again in the result would never end when the
    // replacement recreates from (as "ab" -> "bbaa" does in "aab").
    size_t found = s.find(from);
    if (found == std::string::npos) {
        return;
    }
    std::string result;
    size_t position = 0;
    // Matches do not overlap: replacing "aa" by "b" in "aaa" gives "ba".
    for (; found != std::string::npos; found = s.find(from, position)) {
        result.append(s, position, found - position);
        result += to;
        position = found + from.size();
    }
    result.append(s, position, std::string::npos);
    s.swap(result);
}

std::string StringUtil::toUnixPath(const std::string& s) {
    std::string result(s);
    for (char& c : result) {
        if (c == '\\') {
            c = '/';
        }
    }
    return result;
}

void StringUtil::removeSuffixes(std::string& s, const std::vector<std::string>& suffixes,
                                bool caseSensitive) {
    bool cut = true;
    while (cut) {
        cut = false;
        for (const std::string& suffix : suffixes) {
            // An empty suffix always matches and cuts nothing.
            if (!suffix.empty() && endsWith(s, suffix, caseSensitive)) {
                s.erase(s.size() - suffix.size());
                cut = true;
                // Starts over with the first suffix, since a cut can expose one listed earlier:
                // with ".tar" and ".gz", "a.tar.gz" loses ".gz" and then ".tar". Each cut shortens
                // s, so the loop ends.
                break;
            }
        }
    }
}

void StringUtil::rotateAround(const std::string& separator, std::string& s) {
    if (separator.empty()) {
        return;
    }
    const size_t found = s.find(separator);
    if (found == std::string::npos) {
        return;
    }
    // Splits at the first separator only: "a.b.c" around "." becomes "b.ca".
    s = s.substr(found + separator.size()) + s.substr(0, found);
}

bool StringUtil::copyString(char* dst, const char* src, size_t size) {
    if (dst == nullptr || size == 0) {
        return false;
    }
    if (src == nullptr) {
        dst[0] = '\0';
        return true;
    }
    // Reads at most size bytes of src. A result below size means that the NUL was found and fits
    // as well: with size 4, "abc" is copied whole, while "abcd" becomes "abc" and returns false.
    const size_t length = strnlen(src, size);
    if (length < size) {
        memcpy(dst, src, length + 1);
        return true;
    }
    memcpy(dst, src, size - 1);
    dst[size - 1] = '\0';
    return false;
}

size_t StringUtil::boundedLength(const char* s, size_t max) {
    return s == nullptr ? 0 : strnlen(s, max);
}

std::string StringUtil::randomizeTemplate(const std::string& s) {
    static const char digits[] = "0123456789abcdef";
    std::string result(s);
    for (char& c : result) {
        if (c == '%') {
            // Draws from the generator shared by the whole process, so other calls of rand or
            // srand change which digits come out.
            c = digits[rand() & 15];
        }
    }
    return result;
}

std::string StringUtil::toHex(const void* bytes, size_t count, bool upperCase) {
    const char* digits = upperCase ? "0123456789ABCDEF" : "0123456789abcdef";
    std::string result;
    if (bytes == nullptr) {
        return result;
    }
    result.reserve(count * 2);
    // Unsigned bytes keep both indexes within 0 to 15: 0xAF gives 10 and 15, hence "af".
    const unsigned char* p = static_cast<const unsigned char*>(bytes);
    for (size_t i = 0; i < count; ++i) {
        result += digits[p[i] >> 4];
        result += digits[p[i] & 15];
    }
    return result;
}

std::string StringUtil::toHexString(int value) {
    char buffer[24];
    // 255 gives "0x000000FF"; -1 widens to sixteen F digits, which with prefix and terminator take
    // 19 of the 24 bytes.
    snprintf(buffer, sizeof(buffer), "0x%08llX",
             static_cast<unsigned long long>(static_cast<long long>(value)));
    return buffer;
}

std::string StringUtil::toString(long double value) {
    std::ostringstream out;
    // Counts significant digits, not decimals; large values switch to exponent form, so 1e20 gives
    // "1e+20".
    out.precision(15);
    out << value;
    return out.str();
}

std::string StringUtil::toString(unsigned long long value) {
    std::ostringstream out;
    out << value;
    return out.str();
}

std::string StringUtil::toString(long long value) {
    std::ostringstream out;
    out << value;
    return out.str();
}

unsigned int StringUtil::parseUInt(const std::string& s) {
    std::istringstream in(s);
    unsigned int value = 0;
    // Reading skips leading white space and stops at the first non-digit, so "42px" gives 42. A
    // number too large fails the read but leaves the maximum in value, hence the explicit 0.
    if (!(in >> value)) {
        return 0;
    }
    return value;
}

}  // namespace qel::base::strings
