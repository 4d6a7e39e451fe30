/*
 * Writes a value as text the loader can take back and recognises single escapes when it is read.
 * escapeValue walks the bytes once, and needsEscape judges most bytes by value alone but "{",
 * blanks and "?" by position or neighbour.
 */
#include "config/TextForm.h"

namespace qel::base::config::detail {

namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";

int hexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

bool needsEscape(const std::string& value, size_t i) {
    const unsigned char c = static_cast<unsigned char>(value[i]);
    if (c < 0x20 || c == 0x7F || c == '#')
        return true;
    if (c == '{')
        return i > 0 && value[i - 1] == '$';
    if (c == ' ')
        return i == 0 || i + 1 == value.size();  // the loader trims blanks at both ends
    if (c == '?')
        return i == 0;  // "key=?" would be the set-if-resolved form
    return false;
}

}  // namespace

std::string escapeValue(const std::string& value) {
    std::string out;
    out.reserve(value.size());
    for (size_t i = 0; i < value.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(value[i]);
        if (c == '%') {
            out += "%%";
        } else if (needsEscape(value, i)) {
            // A "#" is byte 0x23, so it becomes "%=23%"; the closing "%" marks where the escape
            // ends.
            out += "%=";
            out += kHexDigits[c >> 4];
            out += kHexDigits[c & 15];
            out += '%';
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// Expects "=23" without the percent signs and takes hex digits in either case. On false, byte
// keeps its old content, so the caller can treat the text as something else.
bool unescapeByte(const std::string& name, char& byte) {
    if (name.size() != 3 || name[0] != '=')
        return false;
    const int high = hexValue(name[1]);
    const int low = hexValue(name[2]);
    if (high < 0 || low < 0)
        return false;
    byte = static_cast<char>(high * 16 + low);
    return true;
}

}  // namespace qel::base::config::detail
