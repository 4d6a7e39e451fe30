/*
 * Parses DLT headers and judges whether bytes can be a message. headerSize derives the layout from
 * HTYP alone, and both parseHeader and plausibleStart compare the length field with it.
 * plausibleStart works on input that may still be arriving and can ask for more, while selfEvident
 * needs the whole message and also walks its arguments.
 */
#include "dltdecode/Message.h"

#include "dltdecode/Arguments.h"

namespace qel::tools::dltdecode {

namespace {

constexpr size_t kPrefixSize = 4;  // HTYP, MCNT, LEN
constexpr size_t kExtendedHeaderSize = 10;
// Version bits 5-7 of HTYP: 1 in the standard; some writers leave them 0.
constexpr unsigned kMaxVersion = 1;

// Zeros may only pad the end: "AB" and two zeros passes, "A", zero, "B", zero fails, and four
// zeros pass as an empty id.
bool printableId(const uint8_t* p) {
    bool padding = false;
    for (int i = 0; i < 4; ++i) {
        if (p[i] == 0) {
            padding = true;
        } else if (padding || p[i] < 0x20 || p[i] > 0x7e) {
            return false;
        }
    }
    return true;
}

// Highest MTIN of each message type: log levels, trace kinds, network kinds, control kinds.
constexpr int kMaxInfo[8] = {6, 5, 7, 4, -1, -1, -1, -1};

}  // namespace

size_t headerSize(uint8_t htyp) {
    size_t size = kPrefixSize;
    if (htyp & kHtypEcuId)
        size += 4;
    if (htyp & kHtypSessionId)
        size += 4;
    if (htyp & kHtypTimestamp)
        size += 4;
    if (htyp & kHtypExtendedHeader)
        size += kExtendedHeaderSize;
    return size;
}

bool parseHeader(const uint8_t* data, size_t size, Header& header) {
    if (size < kPrefixSize)
        return false;
    header.htyp = data[0];
    header.counter = data[1];
    header.length = readBe16(data + 2);
    // Together these two checks keep the reads below inside the buffer, so none of them tests its
    // own bounds.
    if (header.length > size || header.length < headerSize(header.htyp))
        return false;
    size_t at = kPrefixSize;
    // Absent fields are reset, so a reused Header keeps nothing of the message before.
    header.ecu = Id4();
    if (header.hasEcu()) {
        header.ecu = Id4::from(data + at);
        at += 4;
    }
    header.session = 0;
    if (header.htyp & kHtypSessionId) {
        header.session = readBe32(data + at);
        at += 4;
    }
    header.timestamp = 0;
    if (header.hasTimestamp()) {
        header.timestamp = readBe32(data + at);
        at += 4;
    }
    header.msin = 0;
    header.noar = 0;
    header.apid = Id4();
    header.ctid = Id4();
    if (header.hasExtended()) {
        header.msin = data[at];
        header.noar = data[at + 1];
        header.apid = Id4::from(data + at + 2);
        header.ctid = Id4::from(data + at + 6);
        at += kExtendedHeaderSize;
    }
    header.payloadOffset = at;
    return true;
}

bool knownMessageInfo(uint8_t msin) {
    // Bit 0 is the verbose flag, bits 1-3 the type and bits 4-7 the info: 0x41 is a verbose log
    // message with info 4.
    const int type = (msin >> 1) & 0x07;
    const int info = msin >> 4;
    if (kMaxInfo[type] < 0)
        return false;
    // Non-verbose messages often leave MSIN zero but for the verbose bit.
    return (info >= 1 && info <= kMaxInfo[type]) || (info == 0 && !(msin & 0x01));
}

Plausibility plausibleStart(const uint8_t* p, size_t available, bool strict) {
    if (available < kPrefixSize)
        return Plausibility::NeedMore;
    const uint8_t htyp = p[0];
    if ((htyp >> 5) > kMaxVersion)
        return Plausibility::No;
    if (strict && !(htyp & kHtypExtendedHeader))
        return Plausibility::No;
    const size_t headers = headerSize(htyp);
    // Needs just the first four bytes, so a bad length is rejected before more input is asked for.
    if (readBe16(p + 2) < headers)
        return Plausibility::No;
    if (!strict)
        return Plausibility::Yes;
    if (available < headers)
        return Plausibility::NeedMore;
    // The extended header comes last, so it is found by counting back from the end of the headers.
    // Strict mode has already made sure that it is there.
    const uint8_t* extended = p + headers - kExtendedHeaderSize;
    if (!knownMessageInfo(extended[0]))
        return Plausibility::No;
    if ((htyp & kHtypEcuId) && !printableId(p + kPrefixSize))
        return Plausibility::No;
    if (!printableId(extended + 2) || !printableId(extended + 6))
        return Plausibility::No;
    return Plausibility::Yes;
}

bool selfEvident(const uint8_t* data, size_t size) {
    Header h;
    // The length must equal `size`, so bytes after the message disqualify it too.
    if (!parseHeader(data, size, h) || h.length != size || !h.verbose() ||
        !knownMessageInfo(h.msin) || (h.htyp >> 5) > kMaxVersion)
        return false;
    return parseArguments(data + h.payloadOffset, size - h.payloadOffset, h.noar, h.bigEndian(),
                          nullptr, nullptr) == ArgumentsResult::Complete;
}

}  // namespace qel::tools::dltdecode
