#pragma once

#include <stdint.h>

#include <string>

#include "log/dlt/ByteStream.h"
#include "log/dlt/ExtendedHeader.h"
#include "log/dlt/StorageHeader.h"

namespace qel::base::log::dlt {

// A whole DLT message: standard header, storage header and extended header with its arguments.
// The writer objects build a message of any argument list field by field; they allocate per
// argument and stay off the record path, where the back ends compose their three kinds of record
// with dlt::Record (same field encoders, same bytes).
//
// Composing a message:
//     Header header;                      // storage time = now
//     header.setMessageCounter(counter++);
//     header.setEcuId(state::ecuId());
//     header.extendedHeader().setApplicationId(state::applicationId());
//     header.setTimestamp(timestamp);
//     header.extendedHeader().setContextId(anchor->m_Id);
//     header.extendedHeader().setMessageInfo(level);
//     header.extendedHeader().addString(text); ... addTender(tender);
//     header.write(stream, false);
class Header {
public:
    Header();

    void setMessageCounter(uint8_t counter) { m_Counter = counter; }
    // Stores the ECU id, sets the ECU bit of HTYP and copies the id into the storage header.
    void setEcuId(const std::string& ecu);
    // Stores the timestamp (100 us units) and sets the timestamp bit of HTYP.
    void setTimestamp(uint32_t timestamp);

    ExtendedHeader& extendedHeader() { return m_Extended; }

    // With the storage header when asked (pattern first), then HTYP, MCNT, LEN (computed as the
    // bytes from HTYP to the end), ECU id and timestamp when their bits are set, and the
    // extended header when bit 0 is set. A message longer than kMaxMessageLength is written
    // with a LEN cut to 16 bits; check size() first.
    void write(ByteStream& out, bool withStorageHeader) const;
    // Number of bytes write() produces.
    size_t size(bool withStorageHeader) const;

private:
    // HTYP to the end of the standard header.
    size_t standardSize() const;

    uint8_t m_HeaderType;
    uint8_t m_Counter;
    std::string m_Ecu;
    uint32_t m_SessionId;
    uint32_t m_Timestamp;
    StorageHeader m_Storage;
    ExtendedHeader m_Extended;
};

}  // namespace qel::base::log::dlt
