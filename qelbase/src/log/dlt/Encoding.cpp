#include "log/dlt/Encoding.h"

#include "strings/Lookup2.h"
#include "strings/Varint.h"

namespace qel::base::log::dlt {

uint32_t tenderTypeId() {
    static const uint32_t id = strings::hash(DltTender().GetTypeName(), 0);
    return id;
}

namespace {

// The tender's fields are a handful of integers, so its wire form (proto2: fields in number
// order, absent fields omitted) is written here directly; a tender carrying unknown fields goes
// through protobuf. The tests compare both forms.
using strings::varintSize;

unsigned char* putField(unsigned char* at, unsigned char tag, uint64_t value) {
    *at++ = tag;
    return at + strings::writeVarint(value, at);
}

// Enums are written as sign-extended int32 varints.
uint64_t enumBits(int value) {
    // Sign extension makes a negative value take ten varint bytes, as protobuf writes it.
    return static_cast<uint64_t>(static_cast<int64_t>(value));
}

// Has to mirror writeDirectTender() field by field, because its result decides how much room the
// writer gets. The 1 in each sum is the tag byte.
size_t directTenderSize(const DltTender& t) {
    size_t size = 0;
    if (t.has_process_id())
        size += 1 + varintSize(t.process_id());
    if (t.has_thread_id())
        size += 1 + varintSize(t.thread_id());
    if (t.has_fragment_count())
        size += 1 + varintSize(t.fragment_count());
    if (t.has_fragment_index())
        size += 1 + varintSize(t.fragment_index());
    if (t.has_fragment_id())
        size += 1 + 4;
    if (t.has_compression())
        size += 1 + varintSize(enumBits(t.compression()));
    return size;
}

void writeDirectTender(unsigned char* at, const DltTender& t) {
    if (t.has_process_id())
        at = putField(at, 0x08, t.process_id());
    if (t.has_thread_id())
        at = putField(at, 0x10, t.thread_id());
    if (t.has_fragment_count())
        at = putField(at, 0x18, t.fragment_count());
    if (t.has_fragment_index())
        at = putField(at, 0x20, t.fragment_index());
    // A fixed32 field: tag 0x2D is field 5 with wire type 5, followed by four little-endian bytes
    // instead of a varint.
    if (t.has_fragment_id()) {
        const uint32_t id = t.fragment_id();
        at[0] = 0x2D;
        at[1] = static_cast<unsigned char>(id);
        at[2] = static_cast<unsigned char>(id >> 8);
        at[3] = static_cast<unsigned char>(id >> 16);
        at[4] = static_cast<unsigned char>(id >> 24);
        at += 5;
    }
    if (t.has_compression())
        putField(at, 0x30, enumBits(t.compression()));
}

}  // namespace

size_t tenderPairSize(const DltTender& tender) {
    try {
        const size_t length =
            tender.unknown_fields().empty() ? directTenderSize(tender) : tender.ByteSizeLong();
        // A tender with just process id 300 takes 3 bytes, so the pair takes 8 + 6 + 3 = 17.
        return kNumberArgumentSize + dataArgumentSize(length);
    } catch (...) {
        return 0;
    }
}

unsigned char* raw::tenderPair(unsigned char* at, const DltTender& tender, size_t pairSize) {
    // Undoes the sum from tenderPairSize(): 17 - 8 - 6 gives back 3. A pairSize of 0 must not be
    // passed, as the subtraction would wrap around.
    const size_t length = pairSize - kNumberArgumentSize - kDataArgumentHeaderSize;
    at = numberArgument(at, kTypeUnsigned32, tenderTypeId());
    at = littleEndian16(littleEndian32(at, kTypeRaw), static_cast<uint16_t>(length));
    // The same test as in tenderPairSize(), so size and bytes come from the same encoder.
    if (tender.unknown_fields().empty()) {
        writeDirectTender(at, tender);
        return at + length;
    }
    try {
        // tenderPairSize computed the size, which protobuf caches for this call.
        tender.SerializeWithCachedSizesToArray(at);
        return at + length;
    } catch (...) {
        return nullptr;
    }
}

}  // namespace qel::base::log::dlt
