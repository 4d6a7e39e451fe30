/*
 * Assembles a DLT message field by field and writes it to a byte stream. The setters raise bits in
 * the header type, and both the size calculation and the writing follow those bits, so the space
 * claimed matches the bytes stored.
 */
#include "log/dlt/Header.h"

#include "log/dlt/Encoding.h"
#include "os/Clock.h"

namespace qel::base::log::dlt {

Header::Header() : m_HeaderType(kHtypExtendedHeader), m_Counter(0), m_SessionId(0), m_Timestamp(0) {
    // The storage time is fixed at construction, so a header written later still carries it.
    m_Storage.setTime(os::clock::monotonicMilliseconds());
}

void Header::setEcuId(const std::string& ecu) {
    m_Ecu = ecu;
    m_HeaderType |= kHtypWithEcuId;
    m_Storage.setEcuId(ecu);
}

void Header::setTimestamp(uint32_t timestamp) {
    m_Timestamp = timestamp;
    m_HeaderType |= kHtypWithTimestamp;
}

size_t Header::standardSize() const {
    size_t size = kFramePrefixSize;
    if (m_HeaderType & kHtypWithEcuId)
        size += 4;
    if (m_HeaderType & kHtypWithSessionId)
        size += 4;
    if (m_HeaderType & kHtypWithTimestamp)
        size += 4;
    return size;
}

// For LEN, write() asks for the size without the storage header even when it writes one.
size_t Header::size(bool withStorageHeader) const {
    const size_t size =
        standardSize() + (m_HeaderType & kHtypExtendedHeader ? m_Extended.size() : 0);
    return (withStorageHeader ? kStorageHeaderSize : 0) + size;
}

void Header::write(ByteStream& out, bool withStorageHeader) const {
    if (withStorageHeader) {
        if (unsigned char* at = out.claim(kStorageHeaderSize)) {
            raw::storageFields(raw::storagePattern(at), m_Storage.seconds(),
                               m_Storage.microseconds(), m_Storage.ecuId());
        }
    }
    // One claim covers the prefix and the optional fields; the encoders below do no bounds check,
    // so each needs its share in standardSize().
    unsigned char* at = out.claim(standardSize());
    if (at == nullptr)
        return;
    at = raw::framePrefix(at, m_HeaderType, m_Counter, static_cast<uint16_t>(size(false)));
    if (m_HeaderType & kHtypWithEcuId)
        at = raw::id(at, m_Ecu);
    if (m_HeaderType & kHtypWithSessionId)
        at = raw::bigEndian32(at, m_SessionId);
    if (m_HeaderType & kHtypWithTimestamp)
        raw::bigEndian32(at, m_Timestamp);
    if (m_HeaderType & kHtypExtendedHeader)
        m_Extended.write(out);
}

}  // namespace qel::base::log::dlt
