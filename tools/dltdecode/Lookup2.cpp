/*
 * Hashes a byte string in blocks of 12 bytes, adding each block to three 32-bit state words and
 * mixing them, then folds in the length and the 0 to 11 tail bytes and mixes once more. The
 * unsigned arithmetic wraps modulo 2^32, and the result depends on that.
 */
#include "dltdecode/Lookup2.h"

namespace qel::tools::dltdecode {

namespace {

// Built byte by byte, so the value is little-endian on any host and `k` needs no alignment.
uint32_t word(const unsigned char* k) {
    return uint32_t(k[0]) | uint32_t(k[1]) << 8 | uint32_t(k[2]) << 16 | uint32_t(k[3]) << 24;
}

void mix(uint32_t& a, uint32_t& b, uint32_t& c) {
    a = (a - b - c) ^ (c >> 13);
    b = (b - c - a) ^ (a << 8);
    c = (c - a - b) ^ (b >> 13);
    a = (a - b - c) ^ (c >> 12);
    b = (b - c - a) ^ (a << 16);
    c = (c - a - b) ^ (b >> 5);
    a = (a - b - c) ^ (c >> 3);
    b = (b - c - a) ^ (a << 10);
    c = (c - a - b) ^ (b >> 15);
}

}  // namespace

uint32_t lookup2(const void* key, size_t length, uint32_t initval) {
    const auto* k = static_cast<const unsigned char*>(key);
    uint32_t a = 0x9e3779b9U;
    uint32_t b = 0x9e3779b9U;
    uint32_t c = initval;
    size_t left = length;
    for (; left >= 12; left -= 12, k += 12) {
        a += word(k);
        b += word(k + 4);
        c += word(k + 8);
        mix(a, b, c);
    }
    c += static_cast<uint32_t>(length);
    // Tail bytes 0-3 go to a, 4-7 to b, 8-10 to the upper three bytes of c (its low byte holds
    // the length).
    for (size_t i = 0; i < left; ++i) {
        const uint32_t byte = k[i];
        if (i < 4)
            a += byte << (8 * i);
        else if (i < 8)
            b += byte << (8 * (i - 4));
        else
            c += byte << (8 * (i - 7));
    }
    // Runs even without tail bytes, so the length added above is mixed in too.
    mix(a, b, c);
    return c;
}

}  // namespace qel::tools::dltdecode
