#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <string_view>
#include <vector>

namespace qel::tools::dltdecode {

// Type-info bits of verbose arguments.
constexpr uint32_t kTypeLengthMask = 0x0000000F;
constexpr uint32_t kTypeBool = 0x00000010;
constexpr uint32_t kTypeSigned = 0x00000020;
constexpr uint32_t kTypeUnsigned = 0x00000040;
constexpr uint32_t kTypeFloat = 0x00000080;
constexpr uint32_t kTypeArray = 0x00000100;
constexpr uint32_t kTypeString = 0x00000200;
constexpr uint32_t kTypeRaw = 0x00000400;
constexpr uint32_t kTypeVariableInfo = 0x00000800;
constexpr uint32_t kTypeFixedPoint = 0x00001000;
constexpr uint32_t kTypeTraceInfo = 0x00002000;
constexpr uint32_t kTypeStruct = 0x00004000;
constexpr uint32_t kTypeCodingShift = 15;
constexpr uint32_t kTypeCodingMask = 0x00038000;

enum class ArgumentKind : uint8_t { Bool, Signed, Unsigned, Float, String, Raw, TraceInfo };

// One verbose argument. Views point into the message.
struct Argument {
    uint32_t typeInfo = 0;
    ArgumentKind kind = ArgumentKind::Raw;
    uint8_t size = 0;        // bytes of a number's or bool's value (1, 2, 4, 8 or 16)
    std::string_view name;   // with the variable-info bit
    std::string_view unit;   // numbers with the variable-info bit
    std::string_view data;   // strings and raw data as written (a terminating zero included)
    uint64_t bits = 0;       // numbers: the value's low 64 bits, sign-extended for signed ones
    bool bigEndian = false;  // byte order of `data`

    // A string without the terminating zero that most writers count in its length.
    std::string_view text() const {
        return !data.empty() && data.back() == '\0' ? data.substr(0, data.size() - 1) : data;
    }
    unsigned coding() const { return (typeInfo & kTypeCodingMask) >> kTypeCodingShift; }
    bool isUnsigned32() const { return kind == ArgumentKind::Unsigned && size == 4; }
    bool isInteger32() const {
        return (kind == ArgumentKind::Signed || kind == ArgumentKind::Unsigned) && size == 4;
    }
    uint32_t asUint32() const { return static_cast<uint32_t>(bits); }
    // A float of 2, 4 or 8 bytes as double.
    double asDouble() const;
};

enum class ArgumentsResult {
    Complete,     // every argument parsed and the payload used up exactly
    Unsupported,  // an argument of a kind not decoded here (arrays, structures) stopped parsing
    Malformed,    // the arguments do not fit the payload
};

// Parses the `count` arguments of a verbose payload; `out` (may be null, to check only)
// receives the arguments parsed before the result was known, `consumed` the bytes they used.
ArgumentsResult parseArguments(const uint8_t* payload, size_t size, unsigned count, bool bigEndian,
                               std::vector<Argument>* out, size_t* consumed);

// Appends an argument as dlt-convert shows it: strings up to their first zero byte, integers in
// decimal (hex or binary coded ones as 0x.. / 0b..), 128-bit values as their bytes in hex
// joined by blanks, raw data as hex bytes joined by '.
void appendArgument(const Argument& argument, std::string& out);

// Appends bytes as lowercase hex digits, `separator` between bytes (none when 0).
void appendHex(std::string_view bytes, std::string& out, char separator);

}  // namespace qel::tools::dltdecode
