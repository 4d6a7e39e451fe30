#pragma once

#include <stddef.h>
#include <stdint.h>

namespace qel::base::strings {

// Base-128 varints as protobuf writes them: low 7 bits first, the high bit set on every byte
// but the last. The one writer and reader of the library (IPC frames, DLT tenders).
constexpr size_t kMaxVarintBytes = 10;

// The byte count writeVarint needs for value.
inline size_t varintSize(uint64_t value) {
    size_t size = 1;
    while (value >= 0x80) {
        value >>= 7;
        ++size;
    }
    return size;
}

// Writes value into out (room for kMaxVarintBytes); returns the byte count.
inline size_t writeVarint(uint64_t value, unsigned char* out) {
    size_t n = 0;
    while (value >= 0x80) {
        out[n++] = static_cast<unsigned char>(static_cast<uint8_t>(value) | 0x80);
        value >>= 7;
    }
    out[n++] = static_cast<unsigned char>(value);
    return n;
}

inline size_t writeVarint(uint64_t value, char* out) {
    return writeVarint(value, reinterpret_cast<unsigned char*>(out));
}

// Reads a varint of at most min(length, kMaxVarintBytes) bytes; returns the bytes it took, or
// 0 when no last byte came within that limit.
inline size_t readVarint(const char* data, size_t length, uint64_t& value) {
    const size_t limit = length < kMaxVarintBytes ? length : kMaxVarintBytes;
    uint64_t result = 0;
    for (size_t i = 0; i < limit; ++i) {
        const uint8_t byte = static_cast<uint8_t>(data[i]);
        result |= static_cast<uint64_t>(byte & 0x7F) << (7 * i);
        if ((byte & 0x80) == 0) {
            value = result;
            return i + 1;
        }
    }
    return 0;
}

// Signed values travel zigzag-encoded over 64 bits, so small negative numbers stay short.
inline uint64_t zigzagEncode(int32_t value) {
    const int64_t wide = value;
    return (static_cast<uint64_t>(wide) << 1) ^ static_cast<uint64_t>(wide >> 63);
}

inline int64_t zigzagDecode(uint64_t value) {
    return static_cast<int64_t>(value >> 1) ^ -static_cast<int64_t>(value & 1);
}

}  // namespace qel::base::strings
