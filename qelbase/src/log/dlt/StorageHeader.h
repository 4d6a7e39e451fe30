#pragma once

#include <stdint.h>

#include <string>

#include "log/dlt/ByteStream.h"

namespace qel::base::log::dlt {

// The storage header of a DLT file: time of framing and ECU id. Its user writes the pattern
// 'D' 'L' 'T' 0x01 in front of it.
class StorageHeader {
public:
    StorageHeader() : m_Seconds(0), m_Microseconds(0) {}
    explicit StorageHeader(const std::string& ecu) : m_Ecu(ecu), m_Seconds(0), m_Microseconds(0) {}

    // Splits a millisecond count (monotonic clock) into seconds and microseconds.
    void setTime(uint64_t milliseconds);
    void setEcuId(const std::string& ecu) { m_Ecu = ecu; }

    // Seconds and microseconds (little-endian), then the 4-character ECU id.
    void write(ByteStream& out) const;

    const std::string& ecuId() const { return m_Ecu; }
    uint32_t seconds() const { return m_Seconds; }
    uint32_t microseconds() const { return m_Microseconds; }

private:
    std::string m_Ecu;
    uint32_t m_Seconds;
    uint32_t m_Microseconds;
};

}  // namespace qel::base::log::dlt
