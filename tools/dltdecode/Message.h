#pragma once

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <string_view>

namespace qel::tools::dltdecode {

// A 4-character DLT id (ECU, APID, CTID) as written: zero padded, no terminator.
struct Id4 {
    char bytes[4] = {0, 0, 0, 0};

    static Id4 from(const uint8_t* p) {
        Id4 id;
        memcpy(id.bytes, p, 4);
        return id;
    }
    // The first four bytes of `text`, zero padded.
    static Id4 of(std::string_view text) {
        Id4 id;
        memcpy(id.bytes, text.data(), text.size() < 4 ? text.size() : 4);
        return id;
    }
    // Without the zero padding.
    std::string_view view() const {
        size_t n = 4;
        while (n > 0 && bytes[n - 1] == 0)
            --n;
        return std::string_view(bytes, n);
    }
    bool empty() const { return bytes[0] == 0 && key() == 0; }
    uint32_t key() const {
        uint32_t k;
        memcpy(&k, bytes, 4);
        return k;
    }
    bool operator==(const Id4& other) const { return key() == other.key(); }
    bool operator!=(const Id4& other) const { return key() != other.key(); }
};

// Bits of the standard header's HTYP.
constexpr uint8_t kHtypExtendedHeader = 0x01;
constexpr uint8_t kHtypBigEndian = 0x02;
constexpr uint8_t kHtypEcuId = 0x04;
constexpr uint8_t kHtypSessionId = 0x08;
constexpr uint8_t kHtypTimestamp = 0x10;

constexpr size_t kStorageHeaderSize = 16;
constexpr char kStoragePattern[4] = {'D', 'L', 'T', 0x01};
constexpr char kSerialPattern[4] = {'D', 'L', 'S', 0x01};

// Message types (MSTP) of the extended header.
enum class MessageType : uint8_t { Log = 0, AppTrace = 1, NetworkTrace = 2, Control = 3 };

// One DLT message as found in an input: the bytes from HTYP to the end of the payload, and the
// storage header that preceded it, if any. The bytes belong to whoever hands the message out
// and are valid only during that call.
struct RawMessage {
    const uint8_t* data = nullptr;
    size_t size = 0;
    bool hasStorageHeader = false;
    uint32_t storageSeconds = 0;
    uint32_t storageMicroseconds = 0;
    Id4 storageEcu;
    // Position of the message (of its storage header, when it has one) in its input.
    uint64_t offset = 0;
};

// The standard and extended headers of a message.
struct Header {
    uint8_t htyp = 0;
    uint8_t counter = 0;
    uint16_t length = 0;  // bytes from HTYP to the end of the payload
    Id4 ecu;
    uint32_t session = 0;
    uint32_t timestamp = 0;  // 100 microsecond units
    uint8_t msin = 0;
    uint8_t noar = 0;
    Id4 apid;
    Id4 ctid;
    size_t payloadOffset = 0;  // from HTYP

    bool hasEcu() const { return htyp & kHtypEcuId; }
    bool hasTimestamp() const { return htyp & kHtypTimestamp; }
    bool hasExtended() const { return htyp & kHtypExtendedHeader; }
    bool bigEndian() const { return htyp & kHtypBigEndian; }
    bool verbose() const { return hasExtended() && (msin & 0x01); }
    MessageType type() const { return static_cast<MessageType>((msin >> 1) & 0x07); }
    // MTIN: the log level of log messages (1 fatal .. 6 verbose).
    int info() const { return msin >> 4; }
};

// Size of the standard header (with its optional fields) and the extended header that HTYP
// announces.
size_t headerSize(uint8_t htyp);

// Parses the headers of a message of `size` bytes starting at HTYP. False when the length field
// is shorter than the headers it announces or longer than `size`.
bool parseHeader(const uint8_t* data, size_t size, Header& header);

// Whether the bytes at `p` can start a message. Loose: a header version this reader knows and a
// length that holds the headers HTYP announces. Strict (what a message found inside junk must
// show): also an extended header with a message type and info that exist, and ids of printable
// characters.
enum class Plausibility { No, Yes, NeedMore };
Plausibility plausibleStart(const uint8_t* p, size_t available, bool strict);

// Whether MSIN names a message type and info that exist (log levels 1-6, the trace, network and
// control kinds); non-verbose messages may also leave the info 0.
bool knownMessageInfo(uint8_t msin);

// Whether the `size` bytes at `data` (from HTYP) prove by themselves to be one whole message: a
// verbose message of a known kind whose arguments fill its length exactly.
bool selfEvident(const uint8_t* data, size_t size);

inline uint16_t readBe16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}
inline uint32_t readBe32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
inline uint16_t readLe16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | p[1] << 8);
}
inline uint32_t readLe32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

}  // namespace qel::tools::dltdecode
