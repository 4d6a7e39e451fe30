#include "log/dlt/Header.h"

#include "log/dlt/Encoding.h"
#include "os/Clock.h"

namespace qel::base::log::dlt {

Header::Header() : m_HeaderType(HTYP_UEH), m_Counter(0), m_SessionId(0), m_Timestamp(0) {
    m_Storage.setTime(os::clock::monotonicMilliseconds());
}

void Header::setEcuId(const std::string& ecu) {
    m_Ecu = ecu;
    m_HeaderType |= HTYP_WEID;
    m_Storage.setEcuId(ecu);
}

void Header::setTimestamp(uint32_t timestamp) {
    m_Timestamp = timestamp;
    m_HeaderType |= HTYP_WTMS;
}

size_t Header::size(bool withStorageHeader) const {
    size_t size = withStorageHeader ? STORAGE_HEADER_SIZE : 0;
    size += FRAME_PREFIX_SIZE;
    if (m_HeaderType & HTYP_WEID)
        size += 4;
    if (m_HeaderType & HTYP_WSID)
        size += 4;
    if (m_HeaderType & HTYP_WTMS)
        size += 4;
    if (m_HeaderType & HTYP_UEH)
        size += m_Extended.size();
    return size;
}

void Header::write(ByteStream& out, bool withStorageHeader) const {
    if (withStorageHeader) {
        writeStoragePattern(out);
        m_Storage.write(out);
    }
    const size_t start = out.size();
    writeFramePrefix(out, m_HeaderType, m_Counter, 0);
    if (m_HeaderType & HTYP_WEID)
        out.putId(m_Ecu);
    if (m_HeaderType & HTYP_WSID)
        out.putBigEndian32(m_SessionId);
    if (m_HeaderType & HTYP_WTMS)
        out.putBigEndian32(m_Timestamp);
    if (m_HeaderType & HTYP_UEH)
        m_Extended.write(out);
    out.patchBigEndian16(start + 2, static_cast<uint16_t>(out.size() - start));
}

}  // namespace qel::base::log::dlt
