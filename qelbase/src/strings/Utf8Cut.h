#pragma once

#include <stddef.h>

namespace qel::base::strings {

// The length to which `text` (`length` bytes) is cut so that it takes at most `limit` bytes
// without splitting a UTF-8 character: `length` when it fits, else the start of the character
// that the limit falls into. Readers decode record texts as UTF-8, and a cut through a character
// leaves a broken sequence at the end of the record. Bytes that are not UTF-8 (more than three
// continuation bytes in a row) are cut at the limit itself.
//
//     const size_t kept = strings::utf8CutLength(buffer, length, 1023);
inline size_t utf8CutLength(const char* text, size_t length, size_t limit) {
    if (length <= limit)
        return length;
    size_t cut = limit;
    // At most three continuation bytes follow the first byte of a character.
    for (int back = 0; back < 3 && cut > 0; ++back) {
        if ((static_cast<unsigned char>(text[cut]) & 0xC0) != 0x80)
            return cut;
        --cut;
    }
    return (static_cast<unsigned char>(text[cut]) & 0xC0) != 0x80 ? cut : limit;
}

// The length of `text` (`length` bytes) without a character cut short at its end: a UTF-8
// sequence whose first byte announces more bytes than follow it. For a text that was already
// cut at a byte count without regard to characters, such as the output of vsnprintf into a
// buffer too small for it. Bytes that are not UTF-8 are left as they are.
//
//     const size_t kept = strings::utf8CompleteLength(buffer, 1023);  // vsnprintf stopped at 1023
inline size_t utf8CompleteLength(const char* text, size_t length) {
    size_t start = length;
    for (int back = 0; back < 4 && start > 0; ++back) {
        const unsigned char first = static_cast<unsigned char>(text[--start]);
        if ((first & 0xC0) == 0x80)
            continue;
        const size_t needed = (first & 0xE0) == 0xC0   ? 2
                              : (first & 0xF0) == 0xE0 ? 3
                              : (first & 0xF8) == 0xF0 ? 4
                                                       : 1;
        return length - start >= needed ? length : start;
    }
    return length;
}

}  // namespace qel::base::strings
