#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <string_view>
#include <vector>

namespace qel::tools::dltdecode {

// A protobuf message type as far as decoding needs it: what protoc's descriptor says about its
// fields, for the types that are known at build time. Decoding needs no protobuf runtime, so the
// decoder reads what the writer wrote without sharing its generated code.
enum class FieldType : uint8_t {
    Double,
    Float,
    Int64,
    UInt64,
    Int32,
    Fixed64,
    Fixed32,
    Bool,
    String,
    Message,
    Bytes,
    UInt32,
    Enum,
    SFixed32,
    SFixed64,
    SInt32,
    SInt64,
};

struct EnumValue {
    int32_t number;
    std::string_view name;
};

struct EnumSchema {
    const EnumValue* values;
    size_t count;
    // Name of a value, null when the enum has no such value.
    const std::string_view* find(int32_t number) const;
};

struct MessageSchema;

struct FieldSchema {
    uint32_t number;
    std::string_view name;
    FieldType type;
    bool repeated;
    const MessageSchema* message = nullptr;   // Message fields
    const EnumSchema* enumeration = nullptr;  // Enum fields
};

struct MessageSchema {
    const char* fullName;
    const FieldSchema* fields;  // ascending field numbers
    size_t count;
};

// One field of a message on the wire.
struct WireField {
    uint32_t number = 0;
    uint8_t wireType = 0;    // 0 varint, 1 fixed64, 2 length-delimited, 3 group, 5 fixed32
    uint64_t value = 0;      // varint and fixed values
    std::string_view bytes;  // length-delimited data, group contents
};

// Reads the fields of a serialized message in wire order; false when the bytes are not valid
// wire format (a cut varint or length, a field number 0, an unknown wire type, an unmatched
// group).
bool splitFields(std::string_view bytes, std::vector<WireField>& out);

// Calls `f(WireField)` for every top-level field; false as for splitFields. For the small
// fixed messages read on every record (the tender), without a vector.
template <typename F>
bool forEachField(std::string_view bytes, F&& f);

// What showing one payload may cost, so that a hostile one (millions of tiny fields, deep
// nesting, fields out of order) cannot make the decoder allocate or work without bound. Past a
// bound the output is cut there and `cut` is set.
struct PrintBounds {
    size_t maxOutput = size_t(4) << 20;   // bytes of text or JSON
    size_t maxWork = size_t(4) << 20;     // wire fields and packed elements read, all passes
    size_t maxHeld = size_t(1) << 18;     // values held at once to sort fields out of order
    size_t maxCopied = size_t(16) << 20;  // bytes copied to merge occurrences of a message field
    bool cut = false;
};

// Appends the message in protobuf's one-line text form (as TextFormat::Printer in single-line
// mode with UTF-8 kept writes it, without the trailing blank): known fields in field-number
// order (the last value of a singular field, nested messages merged), then unknown fields in
// wire order. False when the bytes are not a valid message; `out` may then hold a part. Past a
// bound, true with the text cut at the bound (between characters) and `bounds->cut` set.
bool appendProtobufText(const MessageSchema& schema, std::string_view bytes, std::string& out,
                        PrintBounds* bounds = nullptr);

// Appends the message as a JSON object (as protobuf's JSON writer with the original field
// names writes it: 64-bit integers as strings, enums by name, bytes in base64, unknown fields
// left out). Past a bound, true with `bounds->cut` set and `out` holding a part that is no
// valid JSON: the caller leaves it out.
bool appendProtobufJson(const MessageSchema& schema, std::string_view bytes, std::string& out,
                        PrintBounds* bounds = nullptr);

// Cuts `out` back to at most `size` bytes, not inside a UTF-8 sequence.
void cutUtf8(std::string& out, size_t size);

namespace wire {

constexpr int kMaxDepth = 100;

// Skips the contents of a group whose start tag for `number` was just read, up to and including
// its end tag; `contents` receives the bytes in between. False when no matching end tag follows.
bool group(const uint8_t*& p, const uint8_t* end, uint32_t number, std::string_view& contents,
           int depth);

inline bool varint(const uint8_t*& p, const uint8_t* end, uint64_t& value) {
    value = 0;
    for (int shift = 0; shift < 70; shift += 7) {
        if (p == end)
            return false;
        const uint8_t byte = *p++;
        value |= uint64_t(byte & 0x7f) << shift;
        if (!(byte & 0x80))
            return true;
    }
    return false;
}

// One field at p; false when invalid. An end-group tag is invalid here (groups are read whole).
inline bool field(const uint8_t*& p, const uint8_t* end, WireField& f, int depth = kMaxDepth) {
    uint64_t tag;
    if (!varint(p, end, tag) || tag > 0xffffffffULL || (tag >> 3) == 0)
        return false;
    f.number = static_cast<uint32_t>(tag >> 3);
    f.wireType = static_cast<uint8_t>(tag & 7);
    f.value = 0;
    f.bytes = std::string_view();
    switch (f.wireType) {
        case 0:
            return varint(p, end, f.value);
        case 1:
        case 5: {
            const size_t n = f.wireType == 1 ? 8 : 4;
            if (static_cast<size_t>(end - p) < n)
                return false;
            for (size_t i = 0; i < n; ++i)
                f.value |= uint64_t(p[i]) << (8 * i);
            p += n;
            return true;
        }
        case 2: {
            uint64_t length;
            if (!varint(p, end, length) || length > static_cast<uint64_t>(end - p))
                return false;
            f.bytes = std::string_view(reinterpret_cast<const char*>(p), length);
            p += length;
            return true;
        }
        case 3:
            return depth > 0 && group(p, end, f.number, f.bytes, depth - 1);
        default:
            return false;
    }
}

}  // namespace wire

template <typename F>
bool forEachField(std::string_view bytes, F&& f) {
    const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
    const uint8_t* end = p + bytes.size();
    WireField field;
    while (p != end) {
        if (!wire::field(p, end, field))
            return false;
        f(field);
    }
    return true;
}

}  // namespace qel::tools::dltdecode
