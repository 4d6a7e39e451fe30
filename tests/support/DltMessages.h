#pragma once

#include <stdint.h>

#include <string>
#include <vector>

namespace qel::test::dlt {

// One decoded DLT message, as the tests need it.
struct Argument {
    uint32_t typeInfo = 0;
    std::string bytes;  // string or raw bytes, or the little-endian integer bytes
    int32_t asInt() const {
        uint32_t v = 0;
        for (size_t i = 0; i < 4 && i < bytes.size(); ++i)
            v |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << (8 * i);
        return static_cast<int32_t>(v);
    }
    bool isString() const { return typeInfo == 0x200; }
    bool isRaw() const { return typeInfo == 0x400; }
};

struct Message {
    size_t size = 0;  // bytes from HTYP to the end of the payload
    uint8_t htyp = 0;
    uint8_t mcnt = 0;
    std::string ecu;
    uint32_t timestamp = 0;
    uint8_t msin = 0;
    uint8_t noar = 0;
    std::string apid;
    std::string ctid;
    std::string payload;
    std::vector<Argument> args;
    bool argsDecoded = false;  // false when the payload holds a kind the decoder does not know

    int level() const { return msin >> 4; }
    // The first string argument, the record's text for the library's text records.
    std::string text() const { return !args.empty() && args[0].isString() ? args[0].bytes : ""; }
};

inline uint32_t readBe32(const unsigned char* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}

inline uint32_t readLe32(const unsigned char* p) {
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

inline std::string field4(const unsigned char* p) {
    std::string s(reinterpret_cast<const char*>(p), 4);
    return s.substr(0, s.find('\0'));
}

// Decodes the verbose arguments of the kinds found in the library's and the daemon's messages.
inline bool decodeArguments(Message& m) {
    const auto* p = reinterpret_cast<const unsigned char*>(m.payload.data());
    size_t at = 0, n = m.payload.size();
    for (unsigned i = 0; i < m.noar; ++i) {
        if (at + 4 > n)
            return false;
        Argument a;
        a.typeInfo = readLe32(p + at);
        at += 4;
        size_t len;
        if (a.typeInfo & 0x600) {  // STRG or RAWD: 16-bit length, then the bytes
            if (at + 2 > n)
                return false;
            len = p[at] | (p[at + 1] << 8);
            at += 2;
        } else if (a.typeInfo & 0x70) {  // BOOL, SINT, UINT, FLOA: length code in bits 0-3
            static const size_t sizes[] = {0, 1, 2, 4, 8, 16};
            unsigned code = a.typeInfo & 0xf;
            if (code == 0 || code > 5)
                return false;
            len = sizes[code];
        } else {
            return false;
        }
        if (at + len > n)
            return false;
        a.bytes.assign(reinterpret_cast<const char*>(p + at), len);
        at += len;
        m.args.push_back(a);
    }
    return at == n;
}

// Parses one message starting at HTYP; false when the bytes are not a complete message.
inline bool parseMessage(const unsigned char* p, size_t available, Message& m) {
    if (available < 4)
        return false;
    m.htyp = p[0];
    m.mcnt = p[1];
    m.size = (size_t(p[2]) << 8) | p[3];
    if (m.size < 4 || m.size > available)
        return false;
    size_t at = 4;
    auto need = [&](size_t k) { return at + k <= m.size; };
    if (m.htyp & 0x04) {
        if (!need(4))
            return false;
        m.ecu = field4(p + at);
        at += 4;
    }
    if (m.htyp & 0x08)
        at += 4;
    if (m.htyp & 0x10) {
        if (!need(4))
            return false;
        m.timestamp = readBe32(p + at);
        at += 4;
    }
    if (m.htyp & 0x01) {
        if (!need(10))
            return false;
        m.msin = p[at];
        m.noar = p[at + 1];
        m.apid = field4(p + at + 2);
        m.ctid = field4(p + at + 6);
        at += 10;
    }
    if (at > m.size)
        return false;
    m.payload.assign(reinterpret_cast<const char*>(p + at), m.size - at);
    m.argsDecoded = (m.msin & 0x01) ? decodeArguments(m) : false;
    return true;
}

// Splits a file of storage-header framed messages (as written by dlt-receive -o). Stops at the
// first byte that does not start a complete message; `complete` tells whether all bytes were used.
inline std::vector<Message> splitStored(const std::string& bytes, bool* complete = nullptr) {
    std::vector<Message> out;
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    size_t at = 0;
    while (at + 16 <= bytes.size() && bytes.compare(at, 4, "DLT\x01") == 0) {
        Message m;
        if (!parseMessage(p + at + 16, bytes.size() - at - 16, m))
            break;
        at += 16 + m.size;
        out.push_back(std::move(m));
    }
    if (complete)
        *complete = at == bytes.size();
    return out;
}

// The messages of a file as DLT readers find them: zero bytes between them are skipped (the
// place of a record that was never stored, a cut that the file's growth raced with), and so are
// other bytes up to the next message start (`junk` counts such runs: the part of a record whose
// store a cut tore).
inline std::vector<Message> messagesAsReadersFindThem(const std::string& bytes,
                                                      unsigned int& junk) {
    std::vector<Message> out;
    size_t at = 0;
    junk = 0;
    while ((at = bytes.find_first_not_of('\0', at)) != std::string::npos) {
        auto run = splitStored(bytes.substr(at));
        if (run.empty()) {
            ++junk;
            at = bytes.find(std::string("DLT\x01", 4), at + 1);
            if (at == std::string::npos)
                break;
            continue;
        }
        for (auto& m : run) {
            at += 16 + m.size;
            out.push_back(std::move(m));
        }
    }
    return out;
}

// Splits bytes read from a daemon FIFO: each write is the 8-byte user header, then a message.
// `headersOk` is false when a write does not start with DUH\x01 and the log message type.
inline std::vector<Message> splitUserWrites(const std::string& bytes, bool* complete = nullptr,
                                            std::vector<size_t>* writeSizes = nullptr) {
    static const std::string userHeader("DUH\x01\x01\x00\x00\x00", 8);
    std::vector<Message> out;
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    size_t at = 0;
    while (at + 8 <= bytes.size() && bytes.compare(at, 8, userHeader) == 0) {
        Message m;
        if (!parseMessage(p + at + 8, bytes.size() - at - 8, m))
            break;
        if (writeSizes)
            writeSizes->push_back(8 + m.size);
        at += 8 + m.size;
        out.push_back(std::move(m));
    }
    if (complete)
        *complete = at == bytes.size();
    return out;
}

}  // namespace qel::test::dlt
