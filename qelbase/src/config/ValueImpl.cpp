/*
 * Keeps a value as strings and converts an entry at the moment it is read. Integer getters go
 * through scan, floating-point ones through strtod_l, and the narrower types reuse the wider
 * getters and then check the range. A missing entry or one that cannot be converted gives the
 * caller's default. split and get build new values, while print writes text that the loader can
 * read back.
 */
#include "config/ValueImpl.h"

#include <locale.h>
#include <stdio.h>
#include <stdlib.h>
#include <strings.h>

#include <ostream>

#include <boost/make_shared.hpp>

#include "config/TextForm.h"
#include "strings/StringUtil.h"

namespace qel::base::config {

namespace {

// getString() returns a reference, so the fallback needs an object that outlives the call.
const std::string kEmptyString;

// Parsing numbers must not depend on, nor change, the process's locale.
locale_t cLocale() {
    // Created on the first call and kept for the whole process, since strtod_l needs it on later
    // reads too.
    static const locale_t s_Locale = newlocale(LC_NUMERIC_MASK, "C", static_cast<locale_t>(0));
    return s_Locale;
}

// The largest finite float, held as a double so that getFloat can compare before it narrows;
// converting a double beyond the float range is undefined.
constexpr double kFloatLimit = 3.4028234663852886e38;

}  // namespace

const boost::shared_ptr<IValue>& ValueImpl::empty() {
    static const boost::shared_ptr<IValue> s_Empty = boost::make_shared<ValueImpl>();
    return s_Empty;
}

template <typename T>
bool ValueImpl::scan(unsigned index, const char* format, T& out) const {
    if (index >= m_Entries.size())
        return false;
    // Parsing goes into a local first, so out is untouched on failure. The integer getters rely on
    // this: they pass def as out and return it either way.
    T parsed;
    // sscanf gives 0 for text that does not match and EOF, a negative number, for empty text; the
    // test covers both. Trailing text is ignored, so "12ms" reads as 12.
    if (sscanf(m_Entries[index].c_str(), format, &parsed) < 1)
        return false;
    out = parsed;
    return true;
}

boost::shared_ptr<IValue> ValueImpl::get(unsigned index) const {
    auto value = boost::make_shared<ValueImpl>();
    if (index < m_Entries.size())
        value->append(m_Entries[index]);
    return value;
}

// May return def itself by reference, so a temporary passed as def must not be used past the full
// expression.
const std::string& ValueImpl::getString(unsigned index, const std::string& def) const {
    return index < m_Entries.size() ? m_Entries[index] : def;
}

const std::string& ValueImpl::getString() const {
    return m_Entries.empty() ? kEmptyString : m_Entries[0];
}

bool ValueImpl::getBool(unsigned index, bool def) const {
    if (index >= m_Entries.size())
        return def;
    const char* text = m_Entries[index].c_str();
    if (strcasecmp(text, "true") == 0 || strcasecmp(text, "on") == 0 ||
        strcasecmp(text, "yes") == 0)
        return true;
    if (strcasecmp(text, "false") == 0 || strcasecmp(text, "off") == 0 ||
        strcasecmp(text, "no") == 0)
        return false;
    // Other text is read as a number: "2" is true, "0" is false, and "maybe" falls back to def
    // through the 1 or 0 passed along.
    return getUInt(index, def ? 1u : 0u) != 0;
}

unsigned short ValueImpl::getUShort(unsigned index, unsigned short def) const {
    const unsigned v = getUInt(index, def);
    // "70000" gives def instead of the 4464 that a plain cast would leave.
    return v < 65536u ? static_cast<unsigned short>(v) : def;
}

short ValueImpl::getShort(unsigned index, short def) const {
    const int v = getInt(index, def);
    return v >= -32768 && v <= 32767 ? static_cast<short>(v) : def;
}

int ValueImpl::getInt(unsigned index, int def) const {
    scan(index, "%d", def);
    return def;
}

unsigned ValueImpl::getUInt(unsigned index, unsigned def) const {
    scan(index, "%u", def);
    return def;
}

// "%x" accepts an optional prefix, so "1F" and "0x1F" both read as 31.
unsigned ValueImpl::getHex(unsigned index, unsigned def) const {
    scan(index, "%x", def);
    return def;
}

long long ValueImpl::getInt64(unsigned index, long long def) const {
    scan(index, "%lld", def);
    return def;
}

unsigned long long ValueImpl::getUInt64(unsigned index, unsigned long long def) const {
    scan(index, "%llu", def);
    return def;
}

unsigned long long ValueImpl::getHex64(unsigned index, unsigned long long def) const {
    scan(index, "%llx", def);
    return def;
}

unsigned long ValueImpl::getULong(unsigned index, unsigned long def) const {
    // Read as "%u", like getUInt: the same result on 32- and 64-bit targets.
    unsigned v;
    if (!scan(index, "%u", v))
        return def;
    return v;
}

float ValueImpl::getFloat(unsigned index, float def) const {
    const double v = getDouble(index, def);
    if (v >= -kFloatLimit && v <= kFloatLimit)
        return static_cast<float>(v);
    return def;  // out of range, or NaN
}

double ValueImpl::getDouble(unsigned index, double def) const {
    if (index >= m_Entries.size())
        return def;
    // Like sscanf("%lf"): leading blanks skipped, trailing text ignored.
    const char* text = m_Entries[index].c_str();
    char* end = nullptr;
    const double v = strtod_l(text, &end, cLocale());
    // strtod_l leaves end at text when it converted nothing, which tells "abc" from a real "0".
    return end != text ? v : def;
}

Color ValueImpl::getColor(unsigned index, const Color& def) const {
    const boost::shared_ptr<IValue> parts = split(SplitSpec(" ", true), index);
    const unsigned n = parts->count();
    if (n != 3 && n != 4)
        return def;
    unsigned short c[4] = {0, 0, 0, 255};
    for (unsigned k = 0; k < n; ++k) {
        // 256 as the default lies just outside the valid range, so an unreadable part fails the
        // same test as one that is too large: "255 x 0" and "255 300 0" both give def, while "255
        // 128 0" gets alpha 255.
        c[k] = parts->getUShort(k, 256);
        if (c[k] > 255)
            return def;
    }
    return Color(static_cast<unsigned char>(c[0]), static_cast<unsigned char>(c[1]),
                 static_cast<unsigned char>(c[2]), static_cast<unsigned char>(c[3]));
}

boost::shared_ptr<IValue> ValueImpl::split(const std::string& separator, const std::string& trim,
                                           unsigned index) const {
    return split(SplitSpec(separator, trim), index);
}

boost::shared_ptr<IValue> ValueImpl::split(const SplitSpec& spec, unsigned index) const {
    std::vector<std::string> parts;
    // A missing index leaves parts empty, so the result has a count of 0; getColor then returns
    // its default.
    if (index < m_Entries.size())
        strings::StringUtil::split(m_Entries[index], spec.separator, parts, spec.skipEmpty,
                                   spec.trim.empty() ? nullptr : spec.trim.c_str());
    return boost::make_shared<ValueImpl>(std::move(parts));
}

// For display: entries are quoted but not escaped, as in {"a","b"}, so a quote inside an entry
// stays ambiguous.
std::string ValueImpl::toString() const {
    std::string s = "{";
    for (size_t i = 0; i < m_Entries.size(); ++i) {
        if (i > 0)
            s += ",";
        s += "\"" + m_Entries[i] + "\"";
    }
    return s + "}";
}

void ValueImpl::print(std::ostream& out, const std::string& key) const {
    // The first line sets the key and later ones append: entries a and b under key k print as
    // "k=a" and "k+=b". A value without entries prints nothing.
    for (size_t i = 0; i < m_Entries.size(); ++i)
        out << key << (i == 0 ? "=" : "+=") << detail::escapeValue(m_Entries[i]) << "\n";
}

}  // namespace qel::base::config
