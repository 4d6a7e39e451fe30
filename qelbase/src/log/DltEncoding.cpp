/*
 * Encodes a record's tender and the storage header into a byte stream. tenderPairSize must run
 * before writeTenderPair: its result sizes the pair, and its ByteSizeLong call fills the cached
 * sizes used for serializing.
 */
#include <qel/base/log/dlt/Encoding.h>

#include <qel/base/strings/Lookup2.h>

namespace qel::base::log::dlt {

uint32_t tenderTypeId() {
    static const uint32_t id = strings::hash(DltTender().GetTypeName(), 0);
    return id;
}

void writeStoragePattern(ByteStream& out) {
    static const unsigned char pattern[4] = {'D', 'L', 'T', 0x01};
    out.putBytes(pattern, sizeof pattern);
}

void writeStorageHeader(ByteStream& out, uint64_t milliseconds, const std::string& ecu) {
    writeStoragePattern(out);
    writeStorageFields(out, storageSeconds(milliseconds), storageMicroseconds(milliseconds), ecu);
}

size_t tenderPairSize(const DltTender& tender) {
    try {
        return NUMBER_ARGUMENT_SIZE + dataArgumentSize(tender.ByteSizeLong());
    } catch (...) {
        // Zero means "no pair" and must not reach writeTenderPair, whose subtraction would wrap
        // around.
        return 0;
    }
}

bool writeTenderPair(ByteStream& out, const DltTender& tender, size_t pairSize) {
    // The 6 covers the type info (4 bytes) and the length field (2 bytes) written below.
    const size_t length = pairSize - NUMBER_ARGUMENT_SIZE - 6;
    writeUnsigned32Argument(out, tenderTypeId());
    out.putLittleEndian32(TYPE_RAW);
    out.putLittleEndian16(static_cast<uint16_t>(length));
    unsigned char* at = out.claim(length);
    // By now the pair's headers are in the stream, so a false result leaves an incomplete pair
    // behind.
    if (at == nullptr)
        return false;
    try {
        // The size was computed by tenderPairSize; the cached size matches it.
        tender.SerializeWithCachedSizesToArray(at);
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace qel::base::log::dlt
