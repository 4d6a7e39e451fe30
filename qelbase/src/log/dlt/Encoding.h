#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <string>

#include <qel/base/log/IMessageLogger.h>
#include "log/dlt/RawBytes.h"

// The field encoders of the DLT verbose-mode messages the library writes. The record composer
// (Record.h), the storage header and the log streams all produce their bytes through these
// functions, so they cannot diverge.
//
// Byte order: storage header and arguments little-endian, standard header big-endian.
namespace qel::base::log::dlt {

// HTYP bits.
constexpr uint8_t kHtypExtendedHeader = 0x01;
constexpr uint8_t kHtypWithEcuId = 0x04;
constexpr uint8_t kHtypWithSessionId = 0x08;  // never set by the library
constexpr uint8_t kHtypWithTimestamp = 0x10;
// HTYP of every message the library writes: extended header, ECU id, timestamp, version 0.
constexpr uint8_t kHtypVerboseLog = kHtypExtendedHeader | kHtypWithEcuId | kHtypWithTimestamp;

// MSIN: bit 0 verbose, bits 1-3 message type (0 = log), bits 4-7 the level.
constexpr uint8_t kMsinVerbose = 0x01;

// Type info of the four argument kinds the library writes.
constexpr uint32_t kTypeSigned32 = 0x00000023;
constexpr uint32_t kTypeUnsigned32 = 0x00000043;
constexpr uint32_t kTypeString = 0x00000200;
constexpr uint32_t kTypeRaw = 0x00000400;

// First argument of a binary record: the multi-character constant 'PROT'.
constexpr int32_t BINARY_MESSAGE_TAG = 0x50524F54;
// Context id of context announcements; their level is INFO.
constexpr const char* kAnnouncementContextId = "CTXT";

// Longest string or raw argument; longer data is cut to this many bytes.
constexpr size_t kMaxArgumentLength = 65535;
// Largest value of the 16-bit LEN field (bytes from HTYP to the end of the payload).
constexpr size_t kMaxMessageLength = 65535;

constexpr size_t kStorageHeaderSize = 16;  // "DLT\x01", seconds, microseconds, ECU
constexpr size_t kStorageFieldsSize = 12;  // seconds, microseconds, ECU
constexpr size_t kFramePrefixSize = 4;     // HTYP, MCNT, LEN
constexpr size_t kEcuAndTimestampSize = 8;
constexpr size_t kExtendedHeaderSize = 10;     // MSIN, NOAR, APID, CTID
constexpr size_t kNumberArgumentSize = 8;      // type info + 4 bytes
constexpr size_t kDataArgumentHeaderSize = 6;  // type info + 16-bit length

// lookup2 hash of "NDltTender.DltTender" with initial value 0 (TENDER_TYPE_ID), computed once.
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
    return length < kMaxArgumentLength ? length : kMaxArgumentLength;
}
// Encoded size of a string or raw argument of `length` data bytes.
inline size_t dataArgumentSize(size_t length) {
    return kDataArgumentHeaderSize + cappedLength(length);
}

// Size of the tender pair (unsigned TENDER_TYPE_ID, then the serialized tender as raw argument),
// or 0 when the tender cannot be serialized (the pair is then left out). The tender is
// serialized straight into the message, without a temporary string.
size_t tenderPairSize(const DltTender& tender);

// The encoders proper: each writes at `at`, which has room for the field, and returns the
// position after it. A caller that knows the whole size claims it once and chains these (the
// cursor then stays in a register).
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
// String (no terminator written or counted) or raw argument of `length` bytes from `data`
// followed by `tailLength` bytes from `tail`, cut to kMaxArgumentLength as a whole.
inline unsigned char* dataArgument(unsigned char* at, uint32_t typeInfo, const void* data,
                                   size_t length, const void* tail = nullptr,
                                   size_t tailLength = 0) {
    const size_t used = cappedLength(length + tailLength);
    const size_t head = length < used ? length : used;
    at = littleEndian16(littleEndian32(at, typeInfo), static_cast<uint16_t>(used));
    return bytes(bytes(at, data, head), tail, used - head);
}
// The tender pair in the `pairSize` bytes from tenderPairSize; null when serialization failed.
unsigned char* tenderPair(unsigned char* at, const DltTender& tender, size_t pairSize);

}  // namespace raw

}  // namespace qel::base::log::dlt
