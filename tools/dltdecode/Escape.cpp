/*
 * Turns raw bytes into text that is fit for printing: C escapes, JSON string literals, base64 and
 * single-line output, plus a check and a repair for UTF-8. The append functions add to the end of
 * the caller's string and leave what it already holds. The JSON writer, the check and the repair
 * step through their input with one shared sequence test, so they agree on which bytes are
 * invalid. The C and one-line writers instead look each byte up in a table and copy unescaped
 * stretches in one go; they don't test for UTF-8.
 */
#include "dltdecode/Escape.h"

#include <stdint.h>

#include <array>

namespace qel::tools::dltdecode {

namespace {

const char kHex[] = "0123456789abcdef";

// Length of the valid UTF-8 sequence at s[0], 0 when it is not one.
size_t utf8Sequence(const unsigned char* s, size_t n) {
    // Reads s[0] before looking at n, so callers must pass at least one byte; their loops stop at
    // the end of the input.
    const unsigned char c = s[0];
    size_t length;
    uint32_t min;
    uint32_t cp;
    if (c < 0x80)
        return 1;
    // 0xc0 and 0xc1 could only begin overlong forms of ASCII, so they are refused along with stray
    // continuation bytes.
    if (c >= 0xc2 && c <= 0xdf) {
        length = 2;
        min = 0x80;
        cp = c & 0x1f;
    } else if (c >= 0xe0 && c <= 0xef) {
        length = 3;
        min = 0x800;
        cp = c & 0x0f;
    } else if (c >= 0xf0 && c <= 0xf4) {
        length = 4;
        min = 0x10000;
        cp = c & 0x07;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the input is invalid; testing here also keeps the loop
    // below from reading past it.
    if (n < length)
        return 0;
    for (size_t i = 1; i < length; ++i) {
        if ((s[i] & 0xc0) != 0x80)
            return 0;
        // Each continuation byte adds six bits: e2 82 ac starts as 0x2, becomes 0x82, then 0x20ac.
        cp = cp << 6 | (s[i] & 0x3f);
    }
    // Catches what the byte patterns let through: e0 80 80 gives 0, below 0x800; ed a0 80 gives
    // the surrogate 0xd800; f4 90 80 80 gives 0x110000.
    if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff))
        return 0;
    return length;
}

}  // namespace

// Bytes a C-escaped string keeps as they are: printable ASCII but the quotes and the backslash
// (and, for string fields, every byte from 0x80 on).
constexpr std::array<bool, 256> kCPlain = [] {
    std::array<bool, 256> plain{};
    for (int c = 0x20; c < 0x7f; ++c)
        plain[static_cast<size_t>(c)] = c != '"' && c != '\'' && c != '\\';
    return plain;
}();

void appendCEscaped(std::string_view bytes, bool keepHighBytes, std::string& out) {
    size_t start = 0;
    for (size_t i = 0; i < bytes.size(); ++i) {
        // Where char is signed, a byte from 0x80 on would be a negative table index without this
        // cast.
        const auto c = static_cast<unsigned char>(bytes[i]);
        if (kCPlain[c] || (c >= 0x80 && keepHighBytes))
            continue;
        // Bytes from `start` up to i are plain but not yet written, so they must go out before the
        // escape to keep the order.
        out.append(bytes.data() + start, i - start);
        start = i + 1;
        switch (c) {
            case '\n':
                out += "\\n";
                continue;
            case '\r':
                out += "\\r";
                continue;
            case '\t':
                out += "\\t";
                continue;
            case '"':
                out += "\\\"";
                continue;
            case '\'':
                out += "\\'";
                continue;
            case '\\':
                out += "\\\\";
                continue;
            default:
                // Only bytes without a short escape get here; the cases above use `continue` to
                // move on to the next byte and skip the octal form.
                break;
        }
        // Three digits are written even for small values, so a digit that follows in the text
        // can't be read as part of the escape: 0x1b becomes \033.
        out += '\\';
        out += static_cast<char>('0' + (c >> 6));
        out += static_cast<char>('0' + ((c >> 3) & 7));
        out += static_cast<char>('0' + (c & 7));
    }
    out.append(bytes.data() + start, bytes.size() - start);
}

void appendJsonString(std::string_view bytes, std::string& out) {
    out += '"';
    const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
    const size_t n = bytes.size();
    size_t i = 0;
    while (i < n) {
        const unsigned char c = s[i];
        if (c >= 0x80) {
            const size_t length = utf8Sequence(s + i, n - i);
            if (length == 0) {
                out += "\xef\xbf\xbd";
                // Skips just one byte, so that valid text right after a broken sequence survives:
                // e2 82 41 gives two U+FFFD and then A.
                ++i;
                continue;
            }
            // U+2028 and U+2029 end lines in JavaScript.
            if (length == 3 && c == 0xe2 && s[i + 1] == 0x80 &&
                (s[i + 2] == 0xa8 || s[i + 2] == 0xa9)) {
                out += s[i + 2] == 0xa8 ? "\\u2028" : "\\u2029";
            } else {
                out.append(reinterpret_cast<const char*>(s + i), length);
            }
            i += length;
            continue;
        }
        ++i;
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c < 0x20 || c == 0x7f || c == '<' || c == '>') {
                    out += "\\u00";
                    out += kHex[c >> 4];
                    out += kHex[c & 0x0f];
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    out += '"';
}

bool isValidUtf8(std::string_view bytes) {
    const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
    for (size_t i = 0; i < bytes.size();) {
        const size_t length = utf8Sequence(s + i, bytes.size() - i);
        if (length == 0)
            return false;
        i += length;
    }
    return true;
}

std::string withValidUtf8(std::string_view bytes) {
    std::string out;
    // A lower bound when there is something to repair, since one invalid byte grows to the three
    // bytes of U+FFFD.
    out.reserve(bytes.size());
    const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
    for (size_t i = 0; i < bytes.size();) {
        const size_t length = utf8Sequence(s + i, bytes.size() - i);
        if (length == 0) {
            out += "\xef\xbf\xbd";
            ++i;
        } else {
            out.append(bytes.data() + i, length);
            i += length;
        }
    }
    return out;
}

void appendBase64(std::string_view bytes, std::string& out) {
    static const char kAlphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
    const size_t n = bytes.size();
    size_t i = 0;
    for (; i + 3 <= n; i += 3) {
        // Three bytes form 24 bits, read as four groups of six: "Man" is 0x4d616e, giving 19, 22,
        // 5, 46, or "TWFu".
        const uint32_t v = uint32_t(s[i]) << 16 | uint32_t(s[i + 1]) << 8 | s[i + 2];
        out += kAlphabet[v >> 18];
        out += kAlphabet[(v >> 12) & 0x3f];
        out += kAlphabet[(v >> 6) & 0x3f];
        out += kAlphabet[v & 0x3f];
    }
    // One or two bytes may remain, and the missing low bits count as zero: "M" becomes "TQ==" and
    // "Ma" becomes "TWE=". With nothing left, no padding is added.
    if (n - i == 1) {
        const uint32_t v = uint32_t(s[i]) << 16;
        out += kAlphabet[v >> 18];
        out += kAlphabet[(v >> 12) & 0x3f];
        out += "==";
    } else if (n - i == 2) {
        const uint32_t v = uint32_t(s[i]) << 16 | uint32_t(s[i + 1]) << 8;
        out += kAlphabet[v >> 18];
        out += kAlphabet[(v >> 12) & 0x3f];
        out += kAlphabet[(v >> 6) & 0x3f];
        out += '=';
    }
}

// Bytes that stand for themselves in a line: printable ASCII but the backslash, and every byte
// from 0x80 on.
constexpr std::array<bool, 256> kPlain = [] {
    std::array<bool, 256> plain{};
    for (int c = 0; c < 256; ++c)
        plain[static_cast<size_t>(c)] = c >= 0x20 && c != 0x7f && c != '\\';
    return plain;
}();

void appendOneLine(std::string_view text, std::string& out) {
    size_t start = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (kPlain[c])
            continue;
        out.append(text.data() + start, i - start);
        start = i + 1;
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else {
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 0x0f];
        }
    }
    // Writes the plain tail, which is the whole text when nothing needed an escape and empty when
    // the last byte did.
    out.append(text.data() + start, text.size() - start);
}

}  // namespace qel::tools::dltdecode
