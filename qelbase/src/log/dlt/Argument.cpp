/*
 * Converts values into verbose arguments, that is a type info plus data bytes, and back into
 * readable text. The factories store numbers in little-endian order whatever the host's byte
 * order. view() decodes them again for the encoder, which write() lets fill space claimed from the
 * stream.
 */
#include "log/dlt/Argument.h"

#include <stdio.h>

#include <qel/base/log/LogAssertions.h>
#include "log/dlt/Record.h"

namespace qel::base::log::dlt {

namespace {

std::vector<unsigned char> littleEndian(uint32_t bits) {
    return {static_cast<unsigned char>(bits), static_cast<unsigned char>(bits >> 8),
            static_cast<unsigned char>(bits >> 16), static_cast<unsigned char>(bits >> 24)};
}

std::vector<unsigned char> bytesOf(const std::string& text) {
    return std::vector<unsigned char>(text.begin(), text.end());
}

// Missing high bytes count as zero and bytes after the fourth are ignored: {0x34, 0x12} gives
// 0x1234.
uint32_t number(const std::vector<unsigned char>& data) {
    uint32_t bits = 0;
    for (size_t i = 0; i < 4 && i < data.size(); ++i)
        bits |= static_cast<uint32_t>(data[i]) << (8 * i);
    return bits;
}

}  // namespace

Argument::~Argument() = default;

// The value -2 is stored as FE FF FF FF, and toString() casts the bits back to int32_t to recover
// the sign.
StaticArgument StaticArgument::signed32(int32_t value) {
    return StaticArgument(kTypeSigned32, littleEndian(static_cast<uint32_t>(value)));
}

StaticArgument StaticArgument::unsigned32(uint32_t value) {
    return StaticArgument(kTypeUnsigned32, littleEndian(value));
}

StaticArgument StaticArgument::string(const std::string& text) {
    return StaticArgument(kTypeString, bytesOf(text));
}

StaticArgument StaticArgument::raw(const std::string& bytes) {
    return StaticArgument(kTypeRaw, bytesOf(bytes));
}

std::string StaticArgument::toString() const {
    switch (m_TypeInfo) {
        case kTypeSigned32:
            return std::to_string(static_cast<int32_t>(number(m_Data)));
        case kTypeUnsigned32:
            return std::to_string(number(m_Data));
        case kTypeString:
            return std::string(m_Data.begin(), m_Data.end());
        // Raw data, and any other type info, is shown as two hex digits per byte: {0x0A, 0xFF}
        // becomes "0aff".
        default: {
            std::string hex;
            char byte[4];
            for (unsigned char c : m_Data) {
                snprintf(byte, sizeof byte, "%02x", c);
                hex += byte;
            }
            return hex;
        }
    }
}

// For non-numbers the view points into m_Data, so it must not outlive the argument or a change to
// its data.
ArgumentView Argument::view() const {
    if (m_TypeInfo == kTypeSigned32 || m_TypeInfo == kTypeUnsigned32)
        return {m_TypeInfo, number(m_Data), nullptr, 0, nullptr, 0};
    return {m_TypeInfo, 0, reinterpret_cast<const char*>(m_Data.data()), m_Data.size(), nullptr, 0};
}

void StaticArgument::write(ByteStream& out) const {
    switch (m_TypeInfo) {
        case kTypeString:
        case kTypeRaw:
        case kTypeSigned32:
        case kTypeUnsigned32: {
            const ArgumentView encoded = view();
            // On overflow claim() returns null and the argument is left out whole; the stream's
            // overflowed() is the caller's sign of it.
            if (unsigned char* at = out.claim(encoded.size()))
                encoded.write(at);
            break;
        }
        default:
            QEL_ASSERT(!"Unreachable");
    }
}

}  // namespace qel::base::log::dlt
