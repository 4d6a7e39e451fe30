#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <string>

#include <qel/base/log/IMessageLogger.h>
#include "log/dlt/ByteStream.h"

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

inline size_t cappedLength(size_t length) {
    return length < MAX_ARGUMENT_LENGTH ? length : MAX_ARGUMENT_LENGTH;
}
// Encoded size of a string or raw argument of `length` data bytes.
inline size_t dataArgumentSize(size_t length) {
    return 6 + cappedLength(length);
}

// The encoders proper: each writes at `at`, which has room for the field, and returns the
// position after it. A caller that knows the whole size claims it once and chains these (the
// cursor then stays in a register); the ByteStream forms below claim one field group at a time.
namespace raw {

inline unsigned char* storagePattern(unsigned char* at) {
    at[0] = 'D';
    at[1] = 'L';
    at[2] = 'T';
    at[3] = 0x01;
    return at + 4;
}
// Storage header without its pattern: seconds, microseconds (little-endian), ECU id.
inline unsigned char* storageFields(unsigned char* at, uint32_t seconds, uint32_t microseconds,
                                    const std::string& ecu) {
    return id(littleEndian32(littleEndian32(at, seconds), microseconds), ecu);
}
// HTYP, MCNT and LEN (big-endian).
inline unsigned char* framePrefix(unsigned char* at, uint8_t htyp, uint8_t counter,
                                  uint16_t length) {
    return bigEndian16(put8(put8(at, htyp), counter), length);
}
// MSIN, NOAR, APID, CTID.
inline unsigned char* extendedHeader(unsigned char* at, uint8_t msin, uint8_t noar,
                                     const std::string& apid, const std::string& ctid) {
    return id(id(put8(put8(at, msin), noar), apid), ctid);
}
inline unsigned char* numberArgument(unsigned char* at, uint32_t typeInfo, uint32_t bits) {
    return littleEndian32(littleEndian32(at, typeInfo), bits);
}
// String (no terminator written or counted) or raw argument, cut to MAX_ARGUMENT_LENGTH.
inline unsigned char* dataArgument(unsigned char* at, uint32_t typeInfo, const void* data,
                                   size_t length) {
    const size_t used = cappedLength(length);
    return bytes(littleEndian16(littleEndian32(at, typeInfo), static_cast<uint16_t>(used)), data,
                 used);
}
// The tender pair (unsigned TENDER_TYPE_ID, then the serialized tender as raw argument) in the
// `pairSize` bytes from tenderPairSize; null when serialization failed.
unsigned char* tenderPair(unsigned char* at, const DltTender& tender, size_t pairSize);

}  // namespace raw

// The same fields into a ByteStream.
inline void writeStoragePattern(ByteStream& out) {
    if (unsigned char* at = out.claim(4))
        raw::storagePattern(at);
}
inline void writeStorageFields(ByteStream& out, uint32_t seconds, uint32_t microseconds,
                               const std::string& ecu) {
    if (unsigned char* at = out.claim(12))
        raw::storageFields(at, seconds, microseconds, ecu);
}
// The whole storage header: pattern and fields.
inline void writeStorageHeader(ByteStream& out, uint64_t milliseconds, const std::string& ecu) {
    if (unsigned char* at = out.claim(STORAGE_HEADER_SIZE)) {
        raw::storageFields(raw::storagePattern(at), storageSeconds(milliseconds),
                           storageMicroseconds(milliseconds), ecu);
    }
}
inline void writeFramePrefix(ByteStream& out, uint8_t htyp, uint8_t counter, uint16_t length) {
    if (unsigned char* at = out.claim(FRAME_PREFIX_SIZE)) {
        raw::framePrefix(at, htyp, counter, length);
    }
}
inline void writeExtendedHeader(ByteStream& out, uint8_t msin, uint8_t noar,
                                const std::string& apid, const std::string& ctid) {
    if (unsigned char* at = out.claim(EXTENDED_HEADER_SIZE)) {
        raw::extendedHeader(at, msin, noar, apid, ctid);
    }
}
inline void writeNumberArgument(ByteStream& out, uint32_t typeInfo, uint32_t bits) {
    if (unsigned char* at = out.claim(NUMBER_ARGUMENT_SIZE)) {
        raw::numberArgument(at, typeInfo, bits);
    }
}
inline void writeSigned32Argument(ByteStream& out, int32_t value) {
    writeNumberArgument(out, TYPE_SINT32, static_cast<uint32_t>(value));
}
inline void writeUnsigned32Argument(ByteStream& out, uint32_t value) {
    writeNumberArgument(out, TYPE_UINT32, value);
}
inline void writeDataArgument(ByteStream& out, uint32_t typeInfo, const void* data, size_t length) {
    if (unsigned char* at = out.claim(dataArgumentSize(length))) {
        raw::dataArgument(at, typeInfo, data, length);
    }
}
inline void writeStringArgument(ByteStream& out, const std::string& text) {
    writeDataArgument(out, TYPE_STRING, text.data(), text.size());
}
inline void writeRawArgument(ByteStream& out, const std::string& data) {
    writeDataArgument(out, TYPE_RAW, data.data(), data.size());
}

// Size of the tender pair, or 0 when the tender cannot be serialized (the pair is then left
// out). The tender is serialized straight into the message, without a temporary string.
size_t tenderPairSize(const DltTender& tender);
// Writes the pair; `pairSize` is the result of tenderPairSize for the same tender (non-zero).
// False when serialization failed (the stream content is then unusable).
bool writeTenderPair(ByteStream& out, const DltTender& tender, size_t pairSize);

}  // namespace qel::base::log::dlt
