#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <string>

// Byte-level encoders of the DLT writers: each writes at `at`, which has room for the field, and
// returns the position after it.
namespace qel::base::log::dlt::raw {

inline unsigned char* put8(unsigned char* at, uint8_t value) {
    *at = value;
    return at + 1;
}
inline unsigned char* bigEndian16(unsigned char* at, uint16_t value) {
    at[0] = static_cast<unsigned char>(value >> 8);
    at[1] = static_cast<unsigned char>(value);
    return at + 2;
}
inline unsigned char* bigEndian32(unsigned char* at, uint32_t value) {
    at[0] = static_cast<unsigned char>(value >> 24);
    at[1] = static_cast<unsigned char>(value >> 16);
    at[2] = static_cast<unsigned char>(value >> 8);
    at[3] = static_cast<unsigned char>(value);
    return at + 4;
}
inline unsigned char* littleEndian16(unsigned char* at, uint16_t value) {
    at[0] = static_cast<unsigned char>(value);
    at[1] = static_cast<unsigned char>(value >> 8);
    return at + 2;
}
inline unsigned char* littleEndian32(unsigned char* at, uint32_t value) {
    at[0] = static_cast<unsigned char>(value);
    at[1] = static_cast<unsigned char>(value >> 8);
    at[2] = static_cast<unsigned char>(value >> 16);
    at[3] = static_cast<unsigned char>(value >> 24);
    return at + 4;
}
inline unsigned char* bytes(unsigned char* at, const void* data, size_t count) {
    if (count != 0)
        memcpy(at, data, count);
    return at + count;
}
// A 4-character id field: the first four bytes of `text`, zero-padded, no terminator.
inline unsigned char* id(unsigned char* at, const char* text, size_t length) {
    if (length >= 4) {
        memcpy(at, text, 4);  // a fixed-size copy the compiler inlines
    } else {
        for (size_t i = 0; i < 4; ++i)
            at[i] = i < length ? static_cast<unsigned char>(text[i]) : 0;
    }
    return at + 4;
}
inline unsigned char* id(unsigned char* at, const std::string& text) {
    return id(at, text.data(), text.size());
}

}  // namespace qel::base::log::dlt::raw
