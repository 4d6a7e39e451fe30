#include "dltdecode/Arguments.h"

#include <math.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>

#include "dltdecode/Message.h"
#include "dltdecode/Numbers.h"

namespace qel::tools::dltdecode {

namespace {

constexpr uint32_t kKindBits =
    kTypeBool | kTypeSigned | kTypeUnsigned | kTypeFloat | kTypeString | kTypeRaw | kTypeTraceInfo;
constexpr unsigned kCodingHex = 2;
constexpr unsigned kCodingBinary = 3;

// Reads forward with a bounds check. A single read that fails leaves the position as it was.
class Cursor {
public:
    Cursor(const uint8_t* p, size_t size, bool bigEndian)
        : m_At(p), m_End(p + size), m_BigEndian(bigEndian) {}

    size_t left() const { return static_cast<size_t>(m_End - m_At); }
    const uint8_t* at() const { return m_At; }
    bool take(size_t n, const uint8_t*& out) {
        // Compares lengths instead of adding `n` to the pointer, which could run past the end of
        // the buffer.
        if (left() < n)
            return false;
        out = m_At;
        m_At += n;
        return true;
    }
    bool u16(uint16_t& value) {
        const uint8_t* p;
        if (!take(2, p))
            return false;
        value = m_BigEndian ? readBe16(p) : readLe16(p);
        return true;
    }
    bool u32(uint32_t& value) {
        const uint8_t* p;
        if (!take(4, p))
            return false;
        value = m_BigEndian ? readBe32(p) : readLe32(p);
        return true;
    }
    bool view(size_t n, std::string_view& out) {
        const uint8_t* p;
        if (!take(n, p))
            return false;
        out = std::string_view(reinterpret_cast<const char*>(p), n);
        return true;
    }
    // Up to 8 bytes of an integer in the payload's byte order.
    uint64_t integer(const uint8_t* p, size_t n) const {
        uint64_t v = 0;
        for (size_t i = 0; i < n; ++i) {
            // Picks the byte of significance i. Big-endian 01 02 takes p[1] first, then p[0]
            // shifted by 8, giving 0x0102. `n` must not exceed 8, or the shift leaves the 64 bits.
            const size_t byte = m_BigEndian ? n - 1 - i : i;
            v |= uint64_t(p[byte]) << (8 * i);
        }
        return v;
    }
    bool bigEndian() const { return m_BigEndian; }

private:
    const uint8_t* m_At;
    const uint8_t* m_End;
    bool m_BigEndian;
};

// Code 3 means 4 bytes, for example. Code 0 and codes above 5 give 0, which parseOne rejects for
// each kind that uses a length code.
size_t lengthOfCode(uint32_t code) {
    static const size_t kSizes[] = {0, 1, 2, 4, 8, 16};
    return code < 6 ? kSizes[code] : 0;
}

// One argument; Unsupported and Malformed as for the whole list. With kKeep, `a` receives it;
// without, only its length is followed (the splitter's check of every message, kept cheap).
template <bool kKeep>
ArgumentsResult parseOne(Cursor& in, Argument& a) {
    uint32_t typeInfo;
    if (!in.u32(typeInfo))
        return ArgumentsResult::Malformed;
    if constexpr (kKeep) {
        a = Argument();
        a.typeInfo = typeInfo;
    }
    if (typeInfo & (kTypeArray | kTypeStruct))
        return ArgumentsResult::Unsupported;
    const uint32_t kind = typeInfo & kKindBits;
    if (kind == 0 || (kind & (kind - 1)) != 0)
        return ArgumentsResult::Malformed;
    const bool variable = typeInfo & kTypeVariableInfo;
    std::string_view name, unit, data;

    if (kind == kTypeString || kind == kTypeRaw || kind == kTypeTraceInfo) {
        uint16_t length;
        if (!in.u16(length))
            return ArgumentsResult::Malformed;
        if (variable) {
            uint16_t nameLength;
            if (!in.u16(nameLength) || !in.view(nameLength, name))
                return ArgumentsResult::Malformed;
        }
        if (!in.view(length, data))
            return ArgumentsResult::Malformed;
        if constexpr (kKeep) {
            a.kind = kind == kTypeString ? ArgumentKind::String
                     : kind == kTypeRaw  ? ArgumentKind::Raw
                                         : ArgumentKind::TraceInfo;
            a.name = name;
            a.data = data;
        }
        return ArgumentsResult::Complete;
    }

    const size_t size = lengthOfCode(typeInfo & kTypeLengthMask);
    ArgumentKind numberKind;
    if (kind == kTypeBool) {
        // One byte normally; some writers give it the length of an integer.
        numberKind = ArgumentKind::Bool;
        if (size == 0 || size > 8)
            return ArgumentsResult::Malformed;
    } else if (kind == kTypeFloat) {
        numberKind = ArgumentKind::Float;
        if (size < 2)
            return ArgumentsResult::Malformed;
    } else {
        numberKind = kind == kTypeSigned ? ArgumentKind::Signed : ArgumentKind::Unsigned;
        if (size == 0)
            return ArgumentsResult::Malformed;
    }
    const bool integer = numberKind == ArgumentKind::Signed || numberKind == ArgumentKind::Unsigned;
    if (variable) {
        uint16_t nameLength = 0;
        uint16_t unitLength = 0;
        if (!in.u16(nameLength))
            return ArgumentsResult::Malformed;
        if (numberKind != ArgumentKind::Bool && !in.u16(unitLength))
            return ArgumentsResult::Malformed;
        if (!in.view(nameLength, name) || !in.view(unitLength, unit))
            return ArgumentsResult::Malformed;
    }
    if ((typeInfo & kTypeFixedPoint) && integer) {
        // Quantisation (float32) and an offset as wide as the value (32 bits for the small ones).
        const uint8_t* skipped;
        if (!in.take(4 + (size <= 4 ? 4 : size), skipped))
            return ArgumentsResult::Malformed;
    }
    const uint8_t* value;
    if (!in.take(size, value))
        return ArgumentsResult::Malformed;
    if constexpr (kKeep) {
        a.kind = numberKind;
        a.size = static_cast<uint8_t>(size);
        a.name = name;
        a.unit = unit;
        a.data = std::string_view(reinterpret_cast<const char*>(value), size);
        a.bigEndian = in.bigEndian();
        if (size <= 8) {
            a.bits = in.integer(value, size);
            if (numberKind == ArgumentKind::Signed && size < 8 && (a.bits >> (8 * size - 1)) & 1)
                a.bits |= ~uint64_t(0) << (8 * size);
        } else {
            // 128-bit values: `bits` holds the low 64 bits, `data` the whole value.
            a.bits = in.integer(in.bigEndian() ? value + 8 : value, 8);
        }
    }
    return ArgumentsResult::Complete;
}

// IEEE half precision: exponent 0 holds zero and subnormals in steps of 2^-24, 31 holds infinity
// and NaN. 0xc000 has exponent 16 and mantissa 0, which gives -2.
double halfToDouble(uint16_t h) {
    const int exponent = (h >> 10) & 0x1f;
    const int mantissa = h & 0x3ff;
    double v;
    if (exponent == 0)
        v = mantissa * (1.0 / (1 << 24));
    else if (exponent == 31)
        v = mantissa ? NAN : INFINITY;
    else
        v = (1.0 + mantissa / 1024.0) * ldexp(1.0, exponent - 15);
    return (h & 0x8000) ? -v : v;
}

}  // namespace

// Meant for floats of 2, 4 or 8 bytes. For 16 bytes `bits` holds just the low half, so
// appendArgument prints those as hex instead of calling this.
double Argument::asDouble() const {
    if (size == 2)
        return halfToDouble(static_cast<uint16_t>(bits));
    if (size == 4) {
        const uint32_t b = static_cast<uint32_t>(bits);
        float f;
        memcpy(&f, &b, 4);
        return f;
    }
    double d;
    memcpy(&d, &bits, 8);
    return d;
}

ArgumentsResult parseArguments(const uint8_t* payload, size_t size, unsigned count, bool bigEndian,
                               std::vector<Argument>* out, size_t* consumed) {
    Cursor in(payload, size, bigEndian);
    ArgumentsResult result = ArgumentsResult::Complete;
    Argument a;
    for (unsigned i = 0; i < count; ++i) {
        const uint8_t* start = in.at();
        result = out ? parseOne<true>(in, a) : parseOne<false>(in, a);
        if (result != ArgumentsResult::Complete) {
            if (consumed)
                *consumed = static_cast<size_t>(start - payload);
            return result;
        }
        if (out)
            out->push_back(a);
    }
    if (consumed)
        *consumed = size - in.left();
    return in.left() == 0 ? ArgumentsResult::Complete : ArgumentsResult::Malformed;
}

void appendHex(std::string_view bytes, std::string& out, char separator) {
    static const char kDigits[] = "0123456789abcdef";
    out.reserve(out.size() + bytes.size() * 3);
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (separator && i)
            out += separator;
        // Plain char may be signed, and a negative value would index outside the digits.
        const auto b = static_cast<unsigned char>(bytes[i]);
        out += kDigits[b >> 4];
        out += kDigits[b & 0x0f];
    }
}

void appendArgument(const Argument& a, std::string& out) {
    switch (a.kind) {
        case ArgumentKind::String:
        case ArgumentKind::TraceInfo: {
            const size_t zero = a.data.find('\0');
            out.append(a.data.substr(0, zero));
            break;
        }
        case ArgumentKind::Raw:
            appendHex(a.data, out, '\'');
            break;
        case ArgumentKind::Bool:
            out += a.bits ? '1' : '0';
            break;
        case ArgumentKind::Float:
            if (a.size > 8) {
                // As dlt-convert shows 128-bit values: their bytes as they are written.
                appendHex(a.data, out, ' ');
            } else {
                char text[32];
                snprintf(text, sizeof text, "%g", a.asDouble());
                out += text;
            }
            break;
        case ArgumentKind::Signed:
        case ArgumentKind::Unsigned: {
            const unsigned coding = a.coding();
            if (a.size > 8) {
                if (coding == kCodingHex || coding == kCodingBinary) {
                    // The whole value, most significant byte first.
                    std::string msbFirst(a.data);
                    if (!a.bigEndian)
                        std::reverse(msbFirst.begin(), msbFirst.end());
                    if (coding == kCodingHex) {
                        out += "0x";
                        appendHex(msbFirst, out, 0);
                    } else {
                        out += "0b";
                        for (size_t i = 0; i < msbFirst.size(); ++i)
                            for (int bit = 7; bit >= 0; --bit) {
                                out += ((static_cast<unsigned char>(msbFirst[i]) >> bit) & 1) ? '1'
                                                                                              : '0';
                                if (bit == 4 || (bit == 0 && i + 1 < msbFirst.size()))
                                    out += ' ';
                            }
                    }
                } else {
                    appendHex(a.data, out, ' ');
                }
            } else if (coding == kCodingHex) {
                char text[24];
                snprintf(text, sizeof text, "0x%0*llx", 2 * a.size,
                         static_cast<unsigned long long>(
                             a.size >= 8 ? a.bits : a.bits & ((uint64_t(1) << (8 * a.size)) - 1)));
                out += text;
            } else if (coding == kCodingBinary) {
                out += "0b";
                for (int bit = 8 * a.size - 1; bit >= 0; --bit) {
                    out += ((a.bits >> bit) & 1) ? '1' : '0';
                    if (bit % 4 == 0 && bit != 0)
                        out += ' ';
                }
            } else if (a.kind == ArgumentKind::Signed) {
                appendDecimal(static_cast<int64_t>(a.bits), out);
            } else {
                appendDecimal(a.bits, out);
            }
            break;
        }
    }
}

}  // namespace qel::tools::dltdecode
