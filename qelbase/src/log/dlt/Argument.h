#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include "log/dlt/ByteStream.h"

namespace qel::base::log::dlt {

struct ArgumentView;

// One verbose argument: 32-bit type info and its data bytes.
class Argument {
public:
    Argument(uint32_t typeInfo, std::vector<unsigned char> data)
        : m_Data(std::move(data)), m_TypeInfo(typeInfo) {}
    virtual ~Argument();
    // Diagnostic rendering of the value.
    virtual std::string toString() const = 0;
    virtual void write(ByteStream& out) const = 0;

    uint32_t typeInfo() const { return m_TypeInfo; }
    const std::vector<unsigned char>& data() const { return m_Data; }
    // The argument as the record composer encodes it (numbers from their little-endian bytes).
    ArgumentView view() const;

protected:
    std::vector<unsigned char> m_Data;
    uint32_t m_TypeInfo;
};

// The argument kind the library writes: signed or unsigned 32-bit numbers, strings and raw data
// (kTypeSigned32, kTypeUnsigned32, kTypeString, kTypeRaw). Writing an argument of any other type
// info is a programming error and fails the fatal assertion.
class StaticArgument : public Argument {
public:
    StaticArgument(uint32_t typeInfo, std::vector<unsigned char> data)
        : Argument(typeInfo, std::move(data)) {}

    static StaticArgument signed32(int32_t value);
    static StaticArgument unsigned32(uint32_t value);
    static StaticArgument string(const std::string& text);
    static StaticArgument raw(const std::string& bytes);

    std::string toString() const override;
    void write(ByteStream& out) const override;
};

}  // namespace qel::base::log::dlt
