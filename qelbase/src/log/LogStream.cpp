#include "log/LogStream.h"

#include <qel/base/log/ProcessState.h>
#include "log/dlt/Encoding.h"
#include "os/Clock.h"

namespace qel::base::log {

LogStream::LogStream() : m_Counter(0), m_StorageHeader(state::ecuId()) {}

size_t LogStream::framedSize(size_t length, bool withStorageHeader) {
    return (withStorageHeader ? dlt::kStorageHeaderSize : 0) + dlt::kFramePrefixSize + length;
}

void LogStream::frameInto(unsigned char* at, const char* data, size_t length,
                          bool withStorageHeader) {
    if (withStorageHeader) {
        m_StorageHeader.setTime(os::clock::monotonicMilliseconds());
        at = dlt::raw::storageFields(dlt::raw::storagePattern(at), m_StorageHeader.seconds(),
                                     m_StorageHeader.microseconds(), m_StorageHeader.ecuId());
    }
    at = dlt::raw::framePrefix(at, dlt::kHtypVerboseLog, m_Counter++,
                               static_cast<uint16_t>(length + dlt::kFramePrefixSize));
    dlt::raw::bytes(at, data, length);
}

void LogStream::writeFramed(const char* data, size_t length, dlt::ByteStream& out,
                            bool withStorageHeader) {
    if (unsigned char* at = out.claim(framedSize(length, withStorageHeader))) {
        frameInto(at, data, length, withStorageHeader);
    }
}

const unsigned char* LogStream::frame(const char* data, size_t length, bool withStorageHeader,
                                      size_t& framedLength) {
    const size_t size = framedSize(length, withStorageHeader);
    if (m_Frame.size() < size)
        m_Frame.resize(size);
    dlt::ByteStream out(m_Frame.data(), size);
    writeFramed(data, length, out, withStorageHeader);
    framedLength = out.size();
    return m_Frame.data();
}

}  // namespace qel::base::log
