/*
 * Prints protobuf wire bytes as text or JSON against a schema. The two entry points first try a
 * streaming printer, which writes fields as they arrive; if it answers General, the output is
 * shrunk back and a sorting printer starts over, collecting the fields in Parsed first. One Budget
 * covers both attempts and all nested messages. The printers stop at the first failure, and
 * stopped() then tells an exhausted bound from invalid bytes. Field values are views into the
 * input or into a merge buffer, which must outlive them.
 */
#include "dltdecode/Protobuf.h"

#include <math.h>
#include <stdio.h>
#include <string.h>

#include "dltdecode/Escape.h"
#include "dltdecode/Numbers.h"

namespace qel::tools::dltdecode {

namespace {

// Wire types as found in the low three bits of a tag. Type 4, the end of a group, has no constant
// and is compared as a number where groups are read.
constexpr uint8_t kVarint = 0;
constexpr uint8_t kFixed64 = 1;
constexpr uint8_t kLengthDelimited = 2;
constexpr uint8_t kGroup = 3;
constexpr uint8_t kFixed32 = 5;

uint8_t wireTypeOf(FieldType type) {
    switch (type) {
        case FieldType::Double:
        case FieldType::Fixed64:
        case FieldType::SFixed64:
            return kFixed64;
        case FieldType::Float:
        case FieldType::Fixed32:
        case FieldType::SFixed32:
            return kFixed32;
        case FieldType::String:
        case FieldType::Bytes:
        case FieldType::Message:
            return kLengthDelimited;
        default:
            return kVarint;
    }
}

// Numbers, bools and enums can be packed; strings, bytes and messages cannot, since a packed run
// has no lengths between its elements.
bool packable(FieldType type) {
    return wireTypeOf(type) != kLengthDelimited;
}

// Undoes the mapping that keeps small negative numbers short: 0, 1, 2, 3 become 0, -1, 1, -2.
int64_t zigzag(uint64_t v) {
    return static_cast<int64_t>(v >> 1) ^ -static_cast<int64_t>(v & 1);
}

// What one payload may still cost (PrintBounds); every printing function returns false once
// a bound is reached, and the caller tells that from invalid bytes by stopped().
class Budget {
public:
    // The work, held and copied limits are taken over as counters and the caller's values stay as
    // they were; only `cut` is written back. `start` is the length of the output before this
    // print, so that text already there does not count against maxOutput.
    Budget(PrintBounds& bounds, size_t start)
        : m_Bounds(bounds),
          m_Start(start),
          m_Work(bounds.maxWork),
          m_Held(bounds.maxHeld),
          m_Copied(bounds.maxCopied) {}

    // Counts down before the read it pays for, so a limit of N allows exactly N reads.
    bool read() {
        if (m_Work == 0)
            return stop();
        --m_Work;
        return true;
    }
    // Unlike work, which is spent for good, held entries are returned by release(), so this bounds
    // how many exist at one time.
    bool hold(size_t n = 1) { return take(m_Held, n); }
    void release(size_t n) { m_Held += n; }
    bool copy(size_t n) { return take(m_Copied, n); }
    // Whether the output is still within its bound.
    bool room(const std::string& out) {
        // Asked after a value was appended, so the output may overshoot by that value. With a
        // start of 100 and a maxOutput of 50, a size of 150 passes and 151 stops.
        return out.size() - m_Start <= m_Bounds.maxOutput || stop();
    }
    bool stopped() const { return m_Stopped; }
    size_t start() const { return m_Start; }
    PrintBounds& bounds() { return m_Bounds; }

private:
    // A request that does not fit takes nothing from the counter.
    bool take(size_t& left, size_t n) {
        if (left < n)
            return stop();
        left -= n;
        return true;
    }
    // Returns false so that callers can pass it straight on. m_Stopped is never reset, so the
    // reason for a failure survives all the way up the recursion.
    bool stop() {
        m_Stopped = true;
        m_Bounds.cut = true;
        return false;
    }

    PrintBounds& m_Bounds;
    size_t m_Start;
    size_t m_Work, m_Held, m_Copied;
    bool m_Stopped = false;
};

bool readGroupField(const uint8_t*& p, const uint8_t* end, WireField& f, int depth, Budget& b);

// One field, as wire::field reads it, with every field read (inside groups too) counted.
inline bool readField(const uint8_t*& p, const uint8_t* end, WireField& f, int depth, Budget& b) {
    // The caller must make sure that p is not at the end, because the next step reads *p.
    if (!b.read())
        return false;
    // The wire type sits in the low bits of the first tag byte, so one byte is enough to tell:
    // 0x0b is field 1, type 3. Only groups need the counting reader, since they contain further
    // fields; depth 0 suffices for the rest.
    if ((*p & 7) != kGroup)
        return wire::field(p, end, f, 0);
    return readGroupField(p, end, f, depth, b);
}

bool readGroup(const uint8_t*& p, const uint8_t* end, uint32_t number, std::string_view& contents,
               int depth, Budget& b);

bool readGroupField(const uint8_t*& p, const uint8_t* end, WireField& f, int depth, Budget& b) {
    uint64_t tag;
    // A tag has to fit 32 bits, and field number 0 does not exist.
    if (!wire::varint(p, end, tag) || tag > 0xffffffffULL || (tag >> 3) == 0)
        return false;
    f.number = static_cast<uint32_t>(tag >> 3);
    f.wireType = kGroup;
    f.value = 0;
    // Each nested group uses up one level, which bounds the recursion on input made of nothing but
    // start tags.
    return depth > 0 && readGroup(p, end, f.number, f.bytes, depth - 1, b);
}

bool readGroup(const uint8_t*& p, const uint8_t* end, uint32_t number, std::string_view& contents,
               int depth, Budget& b) {
    // The start tag has been consumed already, so the contents begin here.
    const uint8_t* start = p;
    WireField f;
    while (p != end) {
        // The tag's position is kept for two uses: an end tag must not become part of the
        // contents, and any other tag is read again by readField.
        const uint8_t* before = p;
        uint64_t tag;
        if (!wire::varint(p, end, tag))
            return false;
        if ((tag & 7) == 4) {
            // A group ends only with its own number; a different end tag makes the bytes invalid.
            if ((tag >> 3) != number)
                return false;
            contents = std::string_view(reinterpret_cast<const char*>(start),
                                        static_cast<size_t>(before - start));
            return true;
        }
        p = before;
        if (!readField(p, end, f, depth, b))
            return false;
    }
    // The bytes ran out before the end tag.
    return false;
}

// The fields of `bytes`, held (and counted as held until release()).
class Fields {
public:
    explicit Fields(Budget& b) : m_Budget(b) {}
    // The list length equals the number of successful holds, because split() takes one right
    // before each push_back. That stays true when split() fails halfway.
    ~Fields() { m_Budget.release(m_List.size()); }
    bool split(std::string_view bytes, int depth) {
        const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
        const uint8_t* end = p + bytes.size();
        WireField f;
        while (p != end) {
            if (!readField(p, end, f, depth, m_Budget) || !m_Budget.hold())
                return false;
            m_List.push_back(f);
        }
        return true;
    }
    const std::vector<WireField>& list() const { return m_List; }

private:
    Budget& m_Budget;
    std::vector<WireField> m_List;
};

// Whether `bytes` are valid wire format, as far as read.
bool validFields(std::string_view bytes, int depth, Budget& b) {
    const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
    const uint8_t* end = p + bytes.size();
    WireField f;
    while (p != end)
        if (!readField(p, end, f, depth, b))
            return false;
    return true;
}

// One value of a known field.
struct Value {
    // The raw bits as read, not yet interpreted: a float's pattern or a zigzag number stays
    // encoded until it is printed. Strings, bytes and messages use the view instead.
    uint64_t number = 0;
    std::string_view bytes;
};

// True for fields that are not enums, so callers need not test the type first.
bool knownEnum(const FieldSchema& field, uint64_t value) {
    return field.type != FieldType::Enum ||
           field.enumeration->find(static_cast<int32_t>(value)) != nullptr;
}

// Calls `f(value)` for each element of a packed field; false when they do not fit the bytes.
template <typename F>
bool forEachPacked(const FieldSchema& field, std::string_view bytes, Budget& b, F&& f) {
    const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
    const uint8_t* end = p + bytes.size();
    const uint8_t type = wireTypeOf(field.type);
    while (p != end) {
        // Each element costs one read, so a long packed run is not cheaper than the same values
        // sent one by one.
        if (!b.read())
            return false;
        Value v;
        if (type == kVarint) {
            if (!wire::varint(p, end, v.number))
                return false;
        } else {
            const size_t n = type == kFixed64 ? 8 : 4;
            if (static_cast<size_t>(end - p) < n)
                return false;
            // Puts the little-endian bytes together independently of the host's byte order: 01 02
            // 00 00 gives 513.
            for (size_t i = 0; i < n; ++i)
                v.number |= uint64_t(p[i]) << (8 * i);
            p += n;
        }
        // A refusal by `f` also ends as false, so a caller that wants to know why has to record it
        // in its own flag.
        if (!f(v))
            return false;
    }
    // An empty run is valid and has no elements.
    return true;
}

// The fields of one message, sorted out against its schema.
class Parsed {
public:
    Parsed(const MessageSchema& schema, Budget& b) : m_Schema(schema), m_Budget(b) {}
    ~Parsed() { m_Budget.release(m_Held); }

    bool parse(std::string_view bytes, int depth) {
        // One list per schema field, at the field's index in the schema; an empty list means that
        // the field was absent.
        m_Values.assign(m_Schema.count, {});
        const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
        const uint8_t* end = p + bytes.size();
        WireField f;
        while (p != end) {
            if (!readField(p, end, f, depth, m_Budget))
                return false;
            const FieldSchema* known = find(f.number);
            // A field that the schema lacks, or that assign() turned down, ends up in the unknown
            // list. A false caused by the budget has to be sorted out first, or it would pass for
            // a mismatch.
            if (known && assign(*known, f))
                continue;
            if (m_Budget.stopped() || !hold())
                return false;
            m_Unknown.push_back(f);
        }
        return true;
    }

    const std::vector<Value>& values(size_t field) const { return m_Values[field]; }
    const std::vector<WireField>& unknown() const { return m_Unknown; }

private:
    const FieldSchema* find(uint32_t number) const {
        for (size_t i = 0; i < m_Schema.count; ++i)
            if (m_Schema.fields[i].number == number)
                return &m_Schema.fields[i];
        return nullptr;
    }

    bool hold() {
        if (!m_Budget.hold())
            return false;
        ++m_Held;
        return true;
    }

    // False when the wire type does not fit the field: the value is then an unknown field, as
    // protobuf's parser treats it (or when a bound is reached).
    bool assign(const FieldSchema& field, const WireField& f) {
        // The index is a pointer difference, so `field` must refer to an element of the schema's
        // own array, as find() returns it, and not to a copy.
        std::vector<Value>& values = m_Values[static_cast<size_t>(&field - m_Schema.fields)];
        if (f.wireType == wireTypeOf(field.type)) {
            if (field.type == FieldType::Enum &&
                !field.enumeration->find(static_cast<int32_t>(f.value)))
                return false;  // closed enum: unknown numbers are unknown fields
            // The last occurrence of a singular scalar replaces the earlier ones. Its list never
            // grows beyond one entry, so it is not counted as held. Singular messages keep all
            // occurrences for merged().
            if (!field.repeated && field.type != FieldType::Message) {
                values.clear();
            } else if (!hold()) {
                return false;
            }
            values.push_back(Value{f.value, f.bytes});
            return true;
        }
        // A repeated scalar may arrive packed, unpacked or in a mix of both; the elements join one
        // list in the order they came.
        if (!(field.repeated && packable(field.type) && f.wireType == kLengthDelimited))
            return false;
        return forEachPacked(field, f.bytes, m_Budget, [&](const Value& v) {
            if (!hold())
                return false;
            if (knownEnum(field, v.number)) {
                values.push_back(v);
            } else {
                // An unknown enum number inside a packed run becomes an unknown varint field of
                // its own, while its neighbours stay in the list.
                WireField u;
                u.number = field.number;
                u.wireType = kVarint;
                u.value = v.number;
                m_Unknown.push_back(u);
            }
            return true;
        });
    }

    const MessageSchema& m_Schema;
    Budget& m_Budget;
    std::vector<std::vector<Value>> m_Values;
    std::vector<WireField> m_Unknown;
    size_t m_Held = 0;
};

// Concatenated occurrences of a singular message field parse as their merge; each occurrence
// must be valid by itself (a cut field in one is not mended by the next).
bool merged(const std::vector<Value>& values, std::string& storage, std::string_view& out,
            int depth, Budget& b) {
    // The common case needs no copy. Otherwise `out` points into `storage`, which the caller must
    // leave alone until it is done with the view.
    if (values.size() == 1) {
        out = values[0].bytes;
        return true;
    }
    storage.clear();
    for (const Value& v : values) {
        // Checked before it is appended, because concatenation could otherwise complete a field
        // that was cut. For the merge itself, an occurrence with field 1 and another with field 2
        // parse as one message with both.
        if (!validFields(v.bytes, depth, b) || !b.copy(v.bytes.size()))
            return false;
        storage.append(v.bytes);
    }
    out = storage;
    return true;
}

void appendScalarText(const FieldSchema& field, const Value& v, std::string& out) {
    switch (field.type) {
        case FieldType::Double: {
            double d;
            // Copies the bit pattern instead of converting the number; the 64-bit integer and the
            // double have the same size.
            memcpy(&d, &v.number, 8);
            appendDouble(d, out);
            break;
        }
        case FieldType::Float: {
            const uint32_t bits = static_cast<uint32_t>(v.number);
            float f;
            memcpy(&f, &bits, 4);
            appendFloat(f, out);
            break;
        }
        case FieldType::Int64:
        case FieldType::SFixed64:
            appendDecimal(static_cast<int64_t>(v.number), out);
            break;
        case FieldType::UInt64:
        case FieldType::Fixed64:
            appendDecimal(v.number, out);
            break;
        case FieldType::Int32:
        case FieldType::SFixed32:
            // Narrowing to 32 bits before widening restores the sign: a fixed value of 0xffffffff
            // and a ten-byte varint of all ones both print as -1.
            appendDecimal(static_cast<int64_t>(static_cast<int32_t>(v.number)), out);
            break;
        case FieldType::UInt32:
        case FieldType::Fixed32:
            appendDecimal(static_cast<uint64_t>(static_cast<uint32_t>(v.number)), out);
            break;
        case FieldType::SInt32:
            // Narrowed before the zigzag step, so stray upper bits of an overlong varint cannot
            // leak into the result.
            appendDecimal(
                static_cast<int64_t>(static_cast<int32_t>(zigzag(static_cast<uint32_t>(v.number)))),
                out);
            break;
        case FieldType::SInt64:
            appendDecimal(zigzag(v.number), out);
            break;
        case FieldType::Bool:
            out += v.number ? "true" : "false";
            break;
        case FieldType::Enum:
            // Dereferenced without a check, so the number must be known to the enum. Parsed moves
            // unknown numbers to the unknown list, and the streaming printers test knownEnum
            // before they get here.
            out += *field.enumeration->find(static_cast<int32_t>(v.number));
            break;
        case FieldType::String:
            out += '"';
            appendCEscaped(v.bytes, true, out);
            out += '"';
            break;
        case FieldType::Bytes:
            out += '"';
            appendCEscaped(v.bytes, false, out);
            out += '"';
            break;
        // Nested messages need depth and budget, so the callers print them and never arrive here
        // with one.
        case FieldType::Message:
            break;
    }
}

bool appendUnknownText(const std::vector<WireField>& fields, std::string& out, int depth,
                       Budget& b);

// Writes the number where a name would stand: field 7 with varint 5 becomes "7: 5 ". Fixed-width
// values are shown in hex, since without a schema their type is open.
bool appendUnknownField(const WireField& f, std::string& out, int depth, Budget& b) {
    appendDecimal(static_cast<uint64_t>(f.number), out);
    char text[24];
    switch (f.wireType) {
        case kVarint:
            out += ": ";
            appendDecimal(f.value, out);
            break;
        case kFixed32:
            snprintf(text, sizeof text, ": 0x%08x", static_cast<unsigned>(f.value));
            out += text;
            break;
        case kFixed64:
            snprintf(text, sizeof text, ": 0x%016llx", static_cast<unsigned long long>(f.value));
            out += text;
            break;
        case kLengthDelimited:
        case kGroup: {
            // Data that parses as fields is shown as a message, as protobuf's printer guesses.
            bool message = f.wireType == kGroup;
            // A group is a message by its wire type, while length-delimited data has to be tried.
            // Empty data would parse as a message without fields, so it is kept as an empty
            // string.
            if (!message && !f.bytes.empty() && depth > 0) {
                message = validFields(f.bytes, depth, b);
                // Without this check a bound reached during the trial would look like a failed
                // parse, and the data would be printed as a string.
                if (b.stopped())
                    return false;
            }
            if (message) {
                // Counted as held until the end of this block, so each open nesting level counts
                // towards the limit. The data is read a second time here, and that is paid for as
                // well.
                Fields inner(b);
                if (!inner.split(f.bytes, depth))
                    return false;
                out += " { ";
                if (!appendUnknownText(inner.list(), out, depth - 1, b))
                    return false;
                out += '}';
            } else {
                out += ": \"";
                appendCEscaped(f.bytes, false, out);
                out += '"';
            }
            break;
        }
        default:
            break;
    }
    // The blank separates fields at each level; appendProtobufText removes the last one of the
    // whole print.
    out += ' ';
    return b.room(out);
}

bool appendUnknownText(const std::vector<WireField>& fields, std::string& out, int depth,
                       Budget& b) {
    for (const WireField& f : fields)
        if (!appendUnknownField(f, out, depth, b))
            return false;
    return true;
}

// Fields followed by a blank each, as protobuf's single-line printer writes them.
bool appendText(const MessageSchema& schema, std::string_view bytes, std::string& out, int depth,
                Budget& b) {
    // Nesting beyond the limit counts as invalid, not as cut, because the budget is not stopped.
    if (depth <= 0)
        return false;
    // The whole message is collected before any of it is printed, so its own fields come out in
    // schema order whatever the order of arrival.
    Parsed parsed(schema, b);
    if (!parsed.parse(bytes, depth))
        return false;
    std::string storage;
    for (size_t i = 0; i < schema.count; ++i) {
        const FieldSchema& field = schema.fields[i];
        const std::vector<Value>& values = parsed.values(i);
        if (values.empty())
            continue;
        if (field.type == FieldType::Message) {
            if (field.repeated) {
                // Each element of a repeated message stands for itself; only a singular field is
                // merged from its occurrences.
                for (const Value& v : values) {
                    out += field.name;
                    out += " { ";
                    if (!appendText(*field.message, v.bytes, out, depth - 1, b))
                        return false;
                    out += "} ";
                }
            } else {
                // The name and brace go out before the merge, which may still fail; the partial
                // output is then dealt with by the outermost caller.
                std::string_view whole;
                out += field.name;
                out += " { ";
                if (!merged(values, storage, whole, depth, b) ||
                    !appendText(*field.message, whole, out, depth - 1, b))
                    return false;
                out += "} ";
            }
            continue;
        }
        for (const Value& v : values) {
            out += field.name;
            out += ": ";
            appendScalarText(field, v, out);
            out += ' ';
            if (!b.room(out))
                return false;
        }
    }
    // Fields that the schema does not cover follow after all known ones.
    return appendUnknownText(parsed.unknown(), out, depth, b);
}

// JSON has no literals for these values, so they are written as the strings that protobuf's JSON
// form uses.
void appendJsonNumber(double value, std::string& out) {
    if (isnan(value)) {
        out += "\"NaN\"";
    } else if (isinf(value)) {
        out += value < 0 ? "\"-Infinity\"" : "\"Infinity\"";
    } else {
        appendDouble(value, out);
    }
}

bool appendJson(const MessageSchema& schema, std::string_view bytes, std::string& out, int depth,
                Budget& b);

bool appendJsonValue(const FieldSchema& field, const Value& v, std::string& out, int depth,
                     Budget& b) {
    switch (field.type) {
        case FieldType::Double: {
            double d;
            memcpy(&d, &v.number, 8);
            appendJsonNumber(d, out);
            break;
        }
        case FieldType::Float: {
            const uint32_t bits = static_cast<uint32_t>(v.number);
            float f;
            memcpy(&f, &bits, 4);
            // A finite float must not take the double path: 0.1f would print as
            // 0.10000000149011612 instead of 0.1.
            if (isnan(f) || isinf(f)) {
                appendJsonNumber(f, out);
            } else {
                appendFloat(f, out);
            }
            break;
        }
        case FieldType::Int64:
        case FieldType::SFixed64:
        case FieldType::UInt64:
        case FieldType::Fixed64:
        case FieldType::SInt64:
            // Quoted as in protobuf's JSON form, because readers that keep numbers as doubles lose
            // digits beyond 2^53.
            out += '"';
            appendScalarText(field, v, out);
            out += '"';
            break;
        case FieldType::Enum:
            out += '"';
            out += *field.enumeration->find(static_cast<int32_t>(v.number));
            out += '"';
            break;
        case FieldType::String:
            appendJsonString(v.bytes, out);
            break;
        case FieldType::Bytes:
            out += '"';
            appendBase64(v.bytes, out);
            out += '"';
            break;
        case FieldType::Message:
            // The nested print checks the output bound as it goes, so the check at the end is
            // skipped.
            return appendJson(*field.message, v.bytes, out, depth - 1, b);
        default:
            appendScalarText(field, v, out);
            break;
    }
    return b.room(out);
}

bool appendJson(const MessageSchema& schema, std::string_view bytes, std::string& out, int depth,
                Budget& b) {
    if (depth <= 0)
        return false;
    // The unknown fields collected here are not printed: the JSON form shows only what the schema
    // names.
    Parsed parsed(schema, b);
    if (!parsed.parse(bytes, depth))
        return false;
    out += '{';
    bool first = true;
    std::string storage;
    for (size_t i = 0; i < schema.count; ++i) {
        const FieldSchema& field = schema.fields[i];
        const std::vector<Value>& values = parsed.values(i);
        if (values.empty())
            continue;
        // The comma depends on what was written, not on the index, since absent fields are
        // skipped.
        if (!first)
            out += ',';
        first = false;
        out += '"';
        out += field.name;
        out += "\":";
        if (field.repeated) {
            out += '[';
            for (size_t k = 0; k < values.size(); ++k) {
                if (k)
                    out += ',';
                if (!appendJsonValue(field, values[k], out, depth, b))
                    return false;
            }
            // An array is closed here even after one element; a repeated field never appears as a
            // bare value.
            out += ']';
        } else if (field.type == FieldType::Message) {
            std::string_view whole;
            if (!merged(values, storage, whole, depth, b) ||
                !appendJson(*field.message, whole, out, depth - 1, b))
                return false;
        } else if (!appendJsonValue(field, values.back(), out, depth, b)) {
            return false;
        }
    }
    out += '}';
    return true;
}

// Fields in canonical order (ascending field numbers, each singular field once, nothing
// unknown), as every protobuf serializer writes them, are printed as they come without sorting
// them out first. Anything else (General) takes the sorting path above from the start.
enum class Streamed { Done, Invalid, General, Cut };

// The schema index of a known field whose wire type fits, or -1.
int indexOf(const MessageSchema& schema, const WireField& f, bool& packed) {
    for (size_t i = 0; i < schema.count; ++i) {
        const FieldSchema& field = schema.fields[i];
        if (field.number != f.number)
            continue;
        // Set only when the number matches, so callers start it as false.
        packed = f.wireType == kLengthDelimited && field.repeated && packable(field.type);
        // A known number with the wrong wire type gives -1 just as an unknown number does; both
        // send the caller to the sorting path.
        return f.wireType == wireTypeOf(field.type) || packed ? static_cast<int>(i) : -1;
    }
    return -1;
}

// Follows the canonical order field by field; false (General) when `field` breaks it.
class Order {
public:
    // Compares schema indexes, the order in which the sorting printer writes, so that both paths
    // give fields in the same order. Indexes 0, 2, 2 pass if field 2 is repeated; 0, 2, 1 do not.
    bool next(const FieldSchema& field, int index) {
        if (m_Last >= 0 && (index < m_Last || (index == m_Last && !field.repeated)))
            return false;
        // Has to be worked out before m_Last is overwritten.
        m_New = index != m_Last;
        m_Last = index;
        return true;
    }
    bool newField() const { return m_New; }

private:
    int m_Last = -1;
    bool m_New = true;
};

// Meant for use right after a failed read: a stopped budget takes precedence, since it also makes
// reads fail on valid bytes.
Streamed failed(const Budget& b) {
    return b.stopped() ? Streamed::Cut : Streamed::Invalid;
}

// Prints while reading, so any result but Done leaves partial output behind. Nested calls do not
// tidy up; appendProtobufText does it once for the whole print.
Streamed streamText(const MessageSchema& schema, std::string_view bytes, std::string& out,
                    int depth, Budget& b) {
    if (depth <= 0)
        return Streamed::Invalid;
    const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
    const uint8_t* end = p + bytes.size();
    Order order;
    WireField f;
    while (p != end) {
        if (!readField(p, end, f, depth, b))
            return failed(b);
        bool packed = false;
        const int index = indexOf(schema, f, packed);
        if (index < 0)
            return Streamed::General;
        const FieldSchema& field = schema.fields[index];
        if (!order.next(field, index))
            return Streamed::General;
        if (packed) {
            bool general = false;
            const bool valid = forEachPacked(field, f.bytes, b, [&](const Value& v) {
                if (!knownEnum(field, v.number)) {
                    // Tells a refused enum number apart from the other reasons for which
                    // forEachPacked returns false.
                    general = true;
                    return false;
                }
                out += field.name;
                out += ": ";
                appendScalarText(field, v, out);
                out += ' ';
                return b.room(out);
            });
            // Tested first, because a reached bound makes `valid` false too and would otherwise
            // start the sorting path with a spent budget.
            if (b.stopped())
                return Streamed::Cut;
            // A run that does not divide into elements is not reported as Invalid here; the
            // sorting path decides what becomes of it.
            if (general || !valid)
                return Streamed::General;
            continue;
        }
        if (field.type == FieldType::Message) {
            out += field.name;
            out += " { ";
            // Any other result passes up unchanged, so one field out of order deep inside restarts
            // the whole print, not just that message.
            const Streamed inner = streamText(*field.message, f.bytes, out, depth - 1, b);
            if (inner != Streamed::Done)
                return inner;
            out += "} ";
            continue;
        }
        if (!knownEnum(field, f.value))
            return Streamed::General;
        out += field.name;
        out += ": ";
        appendScalarText(field, Value{f.value, f.bytes}, out);
        out += ' ';
        if (!b.room(out))
            return Streamed::Cut;
    }
    return Streamed::Done;
}

Streamed streamJson(const MessageSchema& schema, std::string_view bytes, std::string& out,
                    int depth, Budget& b) {
    if (depth <= 0)
        return Streamed::Invalid;
    const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
    const uint8_t* end = p + bytes.size();
    Order order;
    WireField f;
    bool first = true;
    // The state of the array being written. A repeated field can arrive in several pieces, so its
    // bracket stays open until another field begins or the message ends.
    bool inArray = false;
    size_t elements = 0;
    out += '{';
    while (p != end) {
        if (!readField(p, end, f, depth, b))
            return failed(b);
        bool packed = false;
        const int index = indexOf(schema, f, packed);
        if (index < 0)
            return Streamed::General;
        const FieldSchema& field = schema.fields[index];
        if (!order.next(field, index))
            return Streamed::General;
        // False only for a further occurrence of a repeated field, which continues the open array.
        // For a new one, the previous array is closed before the comma and the key are written.
        if (order.newField()) {
            if (inArray)
                out += ']';
            if (!first)
                out += ',';
            first = false;
            out += '"';
            out += field.name;
            out += "\":";
            inArray = field.repeated;
            elements = 0;
            if (inArray)
                out += '[';
        }
        if (packed) {
            bool general = false;
            const bool valid = forEachPacked(field, f.bytes, b, [&](const Value& v) {
                if (!knownEnum(field, v.number)) {
                    general = true;
                    return false;
                }
                // Shared with the unpacked elements below, so that commas come out right when one
                // field arrives in both forms.
                if (elements++)
                    out += ',';
                return appendJsonValue(field, v, out, depth, b);
            });
            if (b.stopped())
                return Streamed::Cut;
            if (general || !valid)
                return Streamed::General;
            continue;
        }
        if (field.repeated && elements++)
            out += ',';
        if (field.type == FieldType::Message) {
            const Streamed inner = streamJson(*field.message, f.bytes, out, depth - 1, b);
            if (inner != Streamed::Done)
                return inner;
            continue;
        }
        if (!knownEnum(field, f.value))
            return Streamed::General;
        // Messages were handled above, and for the other types appendJsonValue fails only when the
        // output bound is reached, hence Cut.
        if (!appendJsonValue(field, Value{f.value, f.bytes}, out, depth, b))
            return Streamed::Cut;
    }
    // No further field came to close the last array.
    if (inArray)
        out += ']';
    out += '}';
    return Streamed::Done;
}

// The end of a print that reached a bound: the output up to the bound.
bool cutAtBound(std::string& out, Budget& b) {
    // The printers stop after the value that went over the bound, so the excess is trimmed here. A
    // cut print counts as a success, and the caller learns of it from the `cut` flag.
    cutUtf8(out, b.start() + b.bounds().maxOutput);
    return true;
}
}  // namespace

// Returns a pointer into the schema's table, or null for an unknown number. When several names
// share a number, the first one listed wins.
const std::string_view* EnumSchema::find(int32_t number) const {
    for (size_t i = 0; i < count; ++i)
        if (values[i].number == number)
            return &values[i].name;
    return nullptr;
}

namespace wire {

// The same walk as readGroup but without a budget, so only `depth` limits the work on nested
// groups.
bool group(const uint8_t*& p, const uint8_t* end, uint32_t number, std::string_view& contents,
           int depth) {
    const uint8_t* start = p;
    WireField f;
    while (p != end) {
        const uint8_t* before = p;
        uint64_t tag;
        if (!varint(p, end, tag))
            return false;
        if ((tag & 7) == 4) {
            if ((tag >> 3) != number)
                return false;
            contents = std::string_view(reinterpret_cast<const char*>(start),
                                        static_cast<size_t>(before - start));
            return true;
        }
        p = before;
        if (!field(p, end, f, depth))
            return false;
    }
    return false;
}

}  // namespace wire

bool splitFields(std::string_view bytes, std::vector<WireField>& out) {
    out.clear();
    const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
    const uint8_t* end = p + bytes.size();
    WireField f;
    while (p != end) {
        // When this fails, `out` keeps the fields read so far. The entries are views, so `bytes`
        // has to outlive them.
        if (!wire::field(p, end, f))
            return false;
        out.push_back(f);
    }
    return true;
}

bool appendProtobufText(const MessageSchema& schema, std::string_view bytes, std::string& out,
                        PrintBounds* bounds) {
    // Used when the caller passes no bounds; such a caller is not told whether the print was cut.
    PrintBounds defaults;
    const size_t start = out.size();
    Budget b(bounds ? *bounds : defaults, start);
    switch (streamText(schema, bytes, out, wire::kMaxDepth, b)) {
        case Streamed::Done:
            break;
        case Streamed::Invalid:
            // The partial output stays in `out`, and removing it is up to the caller.
            return false;
        case Streamed::Cut:
            return cutAtBound(out, b);
        case Streamed::General:
            // Drops what the streaming attempt wrote. The work it spent is not given back, so both
            // attempts together stay within one limit.
            out.resize(start);
            if (!appendText(schema, bytes, out, wire::kMaxDepth, b))
                return b.stopped() ? cutAtBound(out, b) : false;
            break;
    }
    // The size check protects text that was there before: an empty message prints nothing, and a
    // blank at the end would then belong to the caller.
    if (out.size() > start && out.back() == ' ')
        out.pop_back();
    return true;
}

bool appendProtobufJson(const MessageSchema& schema, std::string_view bytes, std::string& out,
                        PrintBounds* bounds) {
    PrintBounds defaults;
    const size_t start = out.size();
    Budget b(bounds ? *bounds : defaults, start);
    switch (streamJson(schema, bytes, out, wire::kMaxDepth, b)) {
        case Streamed::Done:
            return true;
        case Streamed::Invalid:
            return false;
        case Streamed::Cut:
            // The JSON is left as it stands, without closing brackets and possibly over the bound.
            // True therefore means usable output only while `cut` is unset, and a caller has to
            // discard the rest, as appendJsonLine does.
            return true;
        case Streamed::General:
            break;
    }
    out.resize(start);
    // A reached bound is reported as success here too, with the same unfinished output.
    return appendJson(schema, bytes, out, wire::kMaxDepth, b) || b.stopped();
}

void cutUtf8(std::string& out, size_t size) {
    // Also guarantees that out[size] exists for the loop below.
    if (out.size() <= size)
        return;
    // Back over continuation bytes to the lead byte of the sequence the cut would split.
    size_t at = size;
    while (at > 0 && (static_cast<unsigned char>(out[at]) & 0xc0) == 0x80)
        --at;
    // Cutting the bytes 61 c3 a9 at size 2 finds the continuation byte a9, steps back to c3 and
    // keeps just 61. At size 1 the cut falls on a boundary already and nothing more is lost.
    out.resize(at);
}

}  // namespace qel::tools::dltdecode
