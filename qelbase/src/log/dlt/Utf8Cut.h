#pragma once

#include <stddef.h>

namespace qel::base::log::dlt {

// The length to which `text` (`length` bytes) is cut so that it takes at most `limit` bytes
// without splitting a UTF-8 character: `length` when it fits, else the start of the character
// that the limit falls into. Readers decode record texts as UTF-8, and a cut through a character
// leaves a broken sequence at the end of the record. Bytes that are not UTF-8 (more than three
// continuation bytes in a row) are cut at the limit itself.
//
//     const size_t kept = dlt::utf8CutLength(buffer, length, 1023);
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

}  // namespace qel::base::log::dlt
