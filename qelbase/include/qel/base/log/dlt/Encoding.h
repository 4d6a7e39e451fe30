#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>

#include <qel/base/log/IMessageLogger.h>
#include <qel/base/log/dlt/ByteStream.h>

// The encoder core of the DLT verbose-mode messages the library writes. The writer objects
// (Header, ExtendedHeader, StorageHeader, StaticArgument) and the stream path (DltStreamLogger,
// LogStream) both produce their bytes through these functions, so the two cannot diverge.
//
// Byte order: storage header and arguments little-endian, standard header big-endian.
namespace qel::base::log::dlt {

// HTYP bits.
constexpr uint8_t HTYP_UEH = 0x01;   // extended header follows
constexpr uint8_t HTYP_WEID = 0x04;  // with ECU id
constexpr uint8_t HTYP_WSID = 0x08;  // with session id (never set by the library)
constexpr uint8_t HTYP_WTMS = 0x10;  // with timestamp
// HTYP of every message the library writes: extended header, ECU id, timestamp, version 0.
constexpr uint8_t HTYP_VERBOSE_LOG = HTYP_UEH | HTYP_WEID | HTYP_WTMS;

// MSIN: bit 0 verbose, bits 1-3 message type (0 = log), bits 4-7 the level.
constexpr uint8_t MSIN_VERBOSE = 0x01;

// Type info of the four argument kinds the library writes.
constexpr uint32_t TYPE_SINT32 = 0x00000023;
constexpr uint32_t TYPE_UINT32 = 0x00000043;
constexpr uint32_t TYPE_STRING = 0x00000200;
constexpr uint32_t TYPE_RAW = 0x00000400;

// First argument of a binary record: the multi-character constant 'PROT'.
constexpr int32_t BINARY_MESSAGE_TAG = 0x50524F54;
// Context id of context announcements; their level is INFO.
constexpr const char* ANNOUNCEMENT_CONTEXT_ID = "CTXT";

// Longest string or raw argument; longer data is cut to this many bytes.
constexpr size_t MAX_ARGUMENT_LENGTH = 65535;
// Largest value of the 16-bit LEN field (bytes from HTYP to the end of the payload).
constexpr size_t MAX_MESSAGE_LENGTH = 65535;

constexpr size_t STORAGE_HEADER_SIZE = 16;  // "DLT\x01", seconds, microseconds, ECU
constexpr size_t FRAME_PREFIX_SIZE = 4;     // HTYP, MCNT, LEN
constexpr size_t ECU_AND_TIMESTAMP_SIZE = 8;
constexpr size_t EXTENDED_HEADER_SIZE = 10;  // MSIN, NOAR, APID, CTID
constexpr size_t NUMBER_ARGUMENT_SIZE = 8;   // type info + 4 bytes

// lookup2 hash of "NDltTender.DltTender" with initial value 0, computed once.
uint32_t tenderTypeId();

// Storage time split of a millisecond count.
inline uint32_t storageSeconds(uint64_t milliseconds) {
    return static_cast<uint32_t>(milliseconds / 1000);
}
inline uint32_t storageMicroseconds(uint64_t milliseconds) {
    return static_cast<uint32_t>(milliseconds % 1000 * 1000);
}

// MSIN with the message-type bits cleared and `level` in bits 4-7.
inline uint8_t withLevel(uint8_t msin, int level) {
    return static_cast<uint8_t>((msin & 0x01) | ((static_cast<unsigned int>(level) & 0x0F) << 4));
}

// The storage header without its pattern: seconds, microseconds, 4-character ECU id.
inline void writeStorageFields(ByteStream& out, uint32_t seconds, uint32_t microseconds,
                               const std::string& ecu) {
    out.putLittleEndian32(seconds);
    out.putLittleEndian32(microseconds);
    out.putId(ecu);
}
// The storage pattern 'D' 'L' 'T' 0x01.
void writeStoragePattern(ByteStream& out);
// The whole storage header: pattern and fields.
void writeStorageHeader(ByteStream& out, uint64_t milliseconds, const std::string& ecu);

// HTYP, MCNT and LEN (big-endian).
inline void writeFramePrefix(ByteStream& out, uint8_t htyp, uint8_t counter, uint16_t length) {
    out.put8(htyp);
    out.put8(counter);
    out.putBigEndian16(length);
}

// MSIN, NOAR, APID, CTID.
inline void writeExtendedHeader(ByteStream& out, uint8_t msin, uint8_t noar,
                                const std::string& apid, const std::string& ctid) {
    out.put8(msin);
    out.put8(noar);
    out.putId(apid);
    out.putId(ctid);
}

inline size_t cappedLength(size_t length) {
    return length < MAX_ARGUMENT_LENGTH ? length : MAX_ARGUMENT_LENGTH;
}
// Encoded size of a string or raw argument of `length` data bytes.
inline size_t dataArgumentSize(size_t length) {
    return 6 + cappedLength(length);
}

inline void writeNumberArgument(ByteStream& out, uint32_t typeInfo, uint32_t bits) {
    out.putLittleEndian32(typeInfo);
    out.putLittleEndian32(bits);
}
inline void writeSigned32Argument(ByteStream& out, int32_t value) {
    writeNumberArgument(out, TYPE_SINT32, static_cast<uint32_t>(value));
}
inline void writeUnsigned32Argument(ByteStream& out, uint32_t value) {
    writeNumberArgument(out, TYPE_UINT32, value);
}
// String (no terminator written or counted) or raw argument, cut to MAX_ARGUMENT_LENGTH.
inline void writeDataArgument(ByteStream& out, uint32_t typeInfo, const void* data, size_t length) {
    const size_t used = cappedLength(length);
    out.putLittleEndian32(typeInfo);
    out.putLittleEndian16(static_cast<uint16_t>(used));
    out.putBytes(data, used);
}
inline void writeStringArgument(ByteStream& out, const std::string& text) {
    writeDataArgument(out, TYPE_STRING, text.data(), text.size());
}
inline void writeRawArgument(ByteStream& out, const std::string& data) {
    writeDataArgument(out, TYPE_RAW, data.data(), data.size());
}

// The tender pair: unsigned TENDER_TYPE_ID, then the serialized tender as raw argument.
// Serializes straight into the stream, without a temporary string.
// Size of the pair, or 0 when the tender cannot be serialized (the pair is then left out).
size_t tenderPairSize(const DltTender& tender);
// Writes the pair; `pairSize` is the result of tenderPairSize for the same tender (non-zero).
// False when serialization failed (the stream content is then unusable).
bool writeTenderPair(ByteStream& out, const DltTender& tender, size_t pairSize);

}  // namespace qel::base::log::dlt
