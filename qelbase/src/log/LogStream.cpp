#include <qel/base/log/LogStream.h>

#include <qel/base/log/ProcessState.h>
#include <qel/base/log/dlt/Encoding.h>
#include <qel/base/os/Clock.h>

namespace qel::base::log {

LogStream::LogStream() : m_Counter(0), m_StorageHeader(state::ecuId()) {}

void LogStream::writeFramed(const char* data, size_t length, dlt::ByteStream& out,
                            bool withStorageHeader) {
    if (withStorageHeader) {
        m_StorageHeader.setTime(os::clock::monotonicMilliseconds());
        dlt::writeStoragePattern(out);
        m_StorageHeader.write(out);
    }
    dlt::writeFramePrefix(out, dlt::HTYP_VERBOSE_LOG, m_Counter++,
                          static_cast<uint16_t>(length + dlt::FRAME_PREFIX_SIZE));
    out.putBytes(data, length);
}

const unsigned char* LogStream::frame(const char* data, size_t length, bool withStorageHeader,
                                      size_t& framedLength) {
    const size_t needed =
        (withStorageHeader ? dlt::STORAGE_HEADER_SIZE : 0) + dlt::FRAME_PREFIX_SIZE + length;
    if (m_Frame.size() < needed)
        m_Frame.resize(needed);
    dlt::ByteStream out(m_Frame.data(), m_Frame.size());
    writeFramed(data, length, out, withStorageHeader);
    framedLength = out.size();
    return m_Frame.data();
}

}  // namespace qel::base::log
