#include "log/dlt/Argument.h"

#include <stdio.h>

#include <qel/base/log/LogAssertions.h>
#include "log/dlt/Encoding.h"

namespace qel::base::log::dlt {

namespace {

std::vector<unsigned char> littleEndian(uint32_t bits) {
    return {static_cast<unsigned char>(bits), static_cast<unsigned char>(bits >> 8),
            static_cast<unsigned char>(bits >> 16), static_cast<unsigned char>(bits >> 24)};
}

std::vector<unsigned char> bytesOf(const std::string& text) {
    return std::vector<unsigned char>(text.begin(), text.end());
}

uint32_t number(const std::vector<unsigned char>& data) {
    uint32_t bits = 0;
    for (size_t i = 0; i < 4 && i < data.size(); ++i)
        bits |= static_cast<uint32_t>(data[i]) << (8 * i);
    return bits;
}

}  // namespace

Argument::~Argument() = default;

StaticArgument StaticArgument::signed32(int32_t value) {
    return StaticArgument(TYPE_SINT32, littleEndian(static_cast<uint32_t>(value)));
}

StaticArgument StaticArgument::unsigned32(uint32_t value) {
    return StaticArgument(TYPE_UINT32, littleEndian(value));
}

StaticArgument StaticArgument::string(const std::string& text) {
    return StaticArgument(TYPE_STRING, bytesOf(text));
}

StaticArgument StaticArgument::raw(const std::string& bytes) {
    return StaticArgument(TYPE_RAW, bytesOf(bytes));
}

std::string StaticArgument::toString() const {
    switch (m_TypeInfo) {
        case TYPE_SINT32:
            return std::to_string(static_cast<int32_t>(number(m_Data)));
        case TYPE_UINT32:
            return std::to_string(number(m_Data));
        case TYPE_STRING:
            return std::string(m_Data.begin(), m_Data.end());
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

void StaticArgument::write(ByteStream& out) const {
    switch (m_TypeInfo) {
        case TYPE_STRING:
        case TYPE_RAW:
            writeDataArgument(out, m_TypeInfo, m_Data.data(), m_Data.size());
            break;
        case TYPE_SINT32:
        case TYPE_UINT32:
            writeNumberArgument(out, m_TypeInfo, number(m_Data));
            break;
        default:
            QEL_ASSERT(!"Unreachable");
    }
}

}  // namespace qel::base::log::dlt
