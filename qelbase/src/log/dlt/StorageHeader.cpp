/*
 * Splits a millisecond time into the storage header's two time fields and writes them with the ECU
 * id once the stream grants room.
 */
#include "log/dlt/StorageHeader.h"

#include "log/dlt/Encoding.h"

namespace qel::base::log::dlt {

void StorageHeader::setTime(uint64_t milliseconds) {
    m_Seconds = storageSeconds(milliseconds);
    m_Microseconds = storageMicroseconds(milliseconds);
}

void StorageHeader::write(ByteStream& out) const {
    if (unsigned char* at = out.claim(kStorageFieldsSize))
        raw::storageFields(at, m_Seconds, m_Microseconds, m_Ecu);
}

}  // namespace qel::base::log::dlt
