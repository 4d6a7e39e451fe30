/*
 * Builds test input from the inside out, as plain byte strings. The small writers append numbers
 * and ids to a string, the argument and protobuf helpers return finished pieces, message puts the
 * headers in front of the joined arguments, and stored adds a storage header. The record helpers
 * combine these into whole messages. Nothing is kept between calls, so pieces can be reordered,
 * cut or damaged before they are joined.
 */
#pragma once

// Hand-built DLT messages and protobuf bytes for the decoder's tests, written from the message
// layout alone (not with the logging library's encoder), so the tests can also build what no
// writer of ours produces: foreign argument kinds, hostile fragment fields, broken data.
#include <stdint.h>
#include <zlib.h>

#include <string>
#include <string_view>
#include <vector>

namespace qel::test::build {

// Low byte first: 0x0102 becomes 02 01.
inline void le16(std::string& out, uint16_t v) {
    out += static_cast<char>(v & 0xff);
    out += static_cast<char>(v >> 8);
}
inline void le32(std::string& out, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        out += static_cast<char>((v >> (8 * i)) & 0xff);
}
// High byte first, as the message header needs for its timestamp; the argument fields use the
// little-endian writers.
inline void be32(std::string& out, uint32_t v) {
    for (int i = 3; i >= 0; --i)
        out += static_cast<char>((v >> (8 * i)) & 0xff);
}
// Takes exactly four bytes: a shorter id is padded with NULs and a longer one is cut.
inline void id4(std::string& out, std::string_view id) {
    for (size_t i = 0; i < 4; ++i)
        out += i < id.size() ? id[i] : '\0';
}

// Verbose arguments.
inline std::string str(std::string_view text) {
    std::string a;
    le32(a, 0x200);
    // The length field has 16 bits, so text must stay below 65536 bytes for it to match. No
    // terminating NUL is added or counted.
    le16(a, static_cast<uint16_t>(text.size()));
    a.append(text);
    return a;
}
inline std::string raw(std::string_view bytes) {
    std::string a;
    le32(a, 0x400);
    le16(a, static_cast<uint16_t>(bytes.size()));
    a.append(bytes);
    return a;
}
inline std::string sint32(int32_t v) {
    std::string a;
    le32(a, 0x23);
    // The cast keeps the bit pattern, so -1 is written as FF FF FF FF.
    le32(a, static_cast<uint32_t>(v));
    return a;
}
inline std::string uint32(uint32_t v) {
    std::string a;
    le32(a, 0x43);
    le32(a, v);
    return a;
}

// Protobuf wire format.
inline void varint(std::string& out, uint64_t v) {
    // Seven bits per byte, lowest group first, with the top bit set on all but the last byte: 300
    // becomes AC 02. Zero still takes one byte.
    while (v >= 0x80) {
        out += static_cast<char>((v & 0x7f) | 0x80);
        v >>= 7;
    }
    out += static_cast<char>(v);
}
inline std::string pbVarint(uint32_t field, uint64_t v) {
    std::string out;
    // The key is the field number shifted by three plus the wire type, here 0: field 1 with value
    // 100 gives 08 64.
    varint(out, uint64_t(field) << 3);
    varint(out, v);
    return out;
}
inline std::string pbBytes(uint32_t field, std::string_view bytes) {
    std::string out;
    // Wire type 2 is followed by a length: field 3 holding "abc" gives 1A 03 61 62 63.
    varint(out, uint64_t(field) << 3 | 2);
    varint(out, bytes.size());
    out.append(bytes);
    return out;
}
inline std::string pbFixed32(uint32_t field, uint32_t v) {
    std::string out;
    // Wire type 5 always takes four value bytes, however small the number is.
    varint(out, uint64_t(field) << 3 | 5);
    le32(out, v);
    return out;
}
inline std::string pbFixed64(uint32_t field, uint64_t v) {
    std::string out;
    // Wire type 1 takes eight value bytes, lowest first.
    varint(out, uint64_t(field) << 3 | 1);
    for (int i = 0; i < 8; ++i)
        out += static_cast<char>((v >> (8 * i)) & 0xff);
    return out;
}

// lookup2 ids, computed outside this project (an independent transcription of the reference).
constexpr uint32_t kTenderId = 0xe0c34238U;        // NDltTender.DltTender
constexpr uint32_t kThreadNameId = 0xfaa3475aU;    // NThreadName.ThreadName
constexpr uint32_t kPerfLogId = 0xcd009a3eU;       // NPerfLog.PerfLog
constexpr uint32_t kStringLookupId = 0xea29dcafU;  // NPerfLog.StringLookup
constexpr int32_t kProtTag = 0x50524F54;

// The optional fields are 64 bits wide so that the full unsigned 32-bit range fits beside -1 for
// absent.
struct TenderFields {
    uint32_t pid = 100;
    uint32_t tid = 200;
    int64_t count = -1;  // -1: absent
    int64_t index = -1;
    int64_t fragmentId = -1;
    int64_t compression = -1;
};

inline std::string tender(const TenderFields& t) {
    // pid and tid are always written; the defaults give 08 64 10 C8 01. For the other fields 0
    // counts as present and is written out, which differs from leaving the field away.
    std::string out = pbVarint(1, t.pid) + pbVarint(2, t.tid);
    if (t.count >= 0)
        out += pbVarint(3, static_cast<uint64_t>(t.count));
    if (t.index >= 0)
        out += pbVarint(4, static_cast<uint64_t>(t.index));
    if (t.fragmentId >= 0)
        out += pbFixed32(5, static_cast<uint32_t>(t.fragmentId));
    if (t.compression >= 0)
        out += pbVarint(6, static_cast<uint64_t>(t.compression));
    return out;
}

// The two arguments of the tender pair, after `args`.
inline std::vector<std::string> withTender(std::vector<std::string> args,
                                           const TenderFields& t = {}) {
    // The pair goes last: first the id that names the type, then the encoded fields as raw bytes.
    args.push_back(uint32(kTenderId));
    args.push_back(raw(tender(t)));
    return args;
}

struct Header {
    std::string ecu = "ECU9";
    std::string app = "TAPP";
    std::string ctid = "CTX1";
    int level = 5;
    uint32_t timestamp = 1000;
    uint8_t counter = 0;
};

// A verbose log message from HTYP on (HTYP 0x15, as the library writes it).
inline std::string message(const Header& h, const std::vector<std::string>& args) {
    // Joined first, because the header in front of it holds the total length.
    std::string payload;
    for (const auto& a : args)
        payload += a;
    std::string m;
    m += '\x15';
    m += static_cast<char>(h.counter);
    // Four bytes up to and including the length field, four for the ECU id, four for the timestamp
    // and ten for the extended header: a message without arguments has length 22. A storage header
    // is not counted.
    const size_t length = 4 + 4 + 4 + 10 + payload.size();
    m += static_cast<char>(length >> 8);
    m += static_cast<char>(length & 0xff);
    id4(m, h.ecu);
    be32(m, h.timestamp);
    // The lowest bit marks the message as verbose and the level starts at bit 4, so level 5 gives
    // 0x51.
    m += static_cast<char>(0x01 | (h.level << 4));
    // The count is a single byte, so a message can state at most 255 arguments.
    m += static_cast<char>(args.size());
    id4(m, h.app);
    id4(m, h.ctid);
    return m + payload;
}

// With a storage header in front.
inline std::string stored(const std::string& message, uint32_t seconds = 1, uint32_t micros = 0,
                          std::string_view ecu = "ECU9") {
    // The storage header takes 16 bytes: marker, seconds, microseconds and ECU id. This ECU id is
    // independent of the one inside the message.
    std::string s("DLT\x01", 4);
    le32(s, seconds);
    le32(s, micros);
    id4(s, ecu);
    return s + message;
}

// The library's three record shapes.
inline std::string textRecord(const Header& h, std::string_view text, std::string_view note = {},
                              const TenderFields& t = {}) {
    std::vector<std::string> args{str(text)};
    // An empty note adds no argument at all, so the record has three arguments without a note and
    // four with one.
    if (!note.empty())
        args.push_back(str(note));
    args.push_back(uint32(kTenderId));
    args.push_back(raw(tender(t)));
    return message(h, args);
}
inline std::string binaryRecord(const Header& h, uint32_t messageId, std::string_view data,
                                const TenderFields& t = {}) {
    // The message id travels as a signed argument with its bits unchanged, so a decoder has to
    // read it back as unsigned.
    return message(h, {sint32(kProtTag), sint32(static_cast<int32_t>(messageId)), raw(data),
                       uint32(kTenderId), raw(tender(t))});
}
inline std::string announcement(const Header& h, std::string_view name, std::string_view id,
                                int32_t mask = 0xd0f, std::string_view definition = {},
                                const TenderFields& t = {}) {
    // Works on a copy whose context id and level are replaced, so the caller's values for these
    // two have no effect.
    Header c = h;
    c.ctid = "CTXT";
    c.level = 4;
    // An empty definition is still written as an empty string, which keeps the count at six
    // arguments.
    return message(
        c, {str(name), str(id), sint32(mask), str(definition), uint32(kTenderId), raw(tender(t))});
}
inline std::string threadName(uint32_t pid, uint32_t tid, std::string_view name) {
    return pbVarint(1, pid) + pbVarint(2, tid) + pbBytes(3, name);
}

// An NPerfLog.PerfLog batch of `items` items, and its text form as the decoder prints it.
inline std::string perfLog(int items) {
    // Lookup entry 7 is written once, and each item refers to it through its own field 3.
    std::string batch = pbBytes(1, pbVarint(1, 7) + pbBytes(2, "monitor"));
    for (int i = 0; i < items; ++i)
        batch += pbBytes(2, pbVarint(1, 1) + pbVarint(2, 1000 + i) + pbVarint(3, 7) +
                                pbBytes(6, "item " + std::to_string(i)));
    return batch;
}
// Must change together with perfLog. For one item it ends in items { type: INFO timestamp_us: 1000
// id: 7 text: "item 0" }}.
inline std::string perfLogText(int items) {
    std::string text = "NPerfLog.PerfLog {lookups { id: 7 name: \"monitor\" }";
    for (int i = 0; i < items; ++i)
        text += " items { type: INFO timestamp_us: " + std::to_string(1000 + i) +
                " id: 7 text: \"item " + std::to_string(i) + "\" }";
    return text + "}";
}

// `data` compressed as the writer compresses payloads (zlib, default level).
inline std::string zlibCompress(std::string_view data) {
    // compressBound gives the worst-case size, so the buffer is large enough; compress2 then sets
    // size to the bytes really written, and the string is cut to that.
    uLongf size = compressBound(data.size());
    std::string out(size, '\0');
    compress2(reinterpret_cast<Bytef*>(&out[0]), &size, reinterpret_cast<const Bytef*>(data.data()),
              data.size(), Z_DEFAULT_COMPRESSION);
    out.resize(size);
    return out;
}

}  // namespace qel::test::build
