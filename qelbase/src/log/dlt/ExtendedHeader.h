#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include <qel/base/log/IMessageLogger.h>
#include "log/dlt/Argument.h"
#include "log/dlt/ByteStream.h"

namespace qel::base::log::dlt {

// Extended header of a verbose log message together with its arguments.
class ExtendedHeader {
public:
    ExtendedHeader() : m_MessageInfo(0x01), m_ArgumentCount(0) {}

    // Clears the message-type bits and stores `level` (EMessageLogInfo value) in bits 4-7.
    void setMessageInfo(int level);
    void setApplicationId(const std::string& apid) { m_ApplicationId = apid; }
    void setContextId(const std::string& ctid) { m_ContextId = ctid; }

    // Append one argument each (NOAR + 1).
    void addInt32(int32_t value);
    void addString(const std::string& text);
    void addRaw(const std::string& bytes);
    // Appends unsigned TENDER_TYPE_ID and the serialized tender (NOAR + 2); nothing when the
    // tender cannot be serialized.
    void addTender(const DltTender& tender);

    // MSIN, NOAR, APID, CTID, then the arguments in order.
    void write(ByteStream& out) const;
    // Number of bytes write() produces.
    size_t size() const;

    uint8_t messageInfo() const { return m_MessageInfo; }
    uint8_t argumentCount() const { return m_ArgumentCount; }

private:
    void append(StaticArgument argument);

    uint8_t m_MessageInfo;
    uint8_t m_ArgumentCount;
    std::string m_ApplicationId;
    std::string m_ContextId;
    std::vector<boost::shared_ptr<Argument> > m_Arguments;
};

}  // namespace qel::base::log::dlt
