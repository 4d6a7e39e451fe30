/*
 * Builds one frame: the add methods append items to m_Payload and count them in m_Packet, and
 * encode() writes '[&', the header length, the header and the payload. Only items whose extent the
 * reader could not find from their bytes get a description. The other side must read the items in
 * the order they were added. A failed step clears m_Ok for good, and encode() then refuses the
 * frame, so a frame with a missing item is not sent.
 */
#include <qel/base/ipc/IPCEncoder.h>

#include <string.h>

#include <algorithm>
#include <limits>
#include <new>

#include <google/protobuf/message_lite.h>

#include <qel/base/ipc/EventDescription.h>
#include <qel/base/ipc/IPCDecoder.h>
#include <qel/base/ipc/RequestDescription.h>

#include "log/ClassContext.h"
#include "strings/Varint.h"

namespace qel::base::ipc {

using strings::kMaxVarintBytes;
using strings::writeVarint;
using strings::zigzagEncode;

namespace {

// The scratch buffer for message items never shrinks below this, so small messages reuse it.
constexpr size_t kMinScratchSize = 1000;

log::Context& encoderLog() {
    return log::classContext<IPCEncoder>();
}

// Must run before item_count is raised, since the old count is the zero-based index of the item
// being added: with two items present the third gets index 2.
void appendDescription(IPC::Packet& packet, uint32_t size, bool isCount) {
    IPC::DataDescription* description = packet.add_items();
    description->set_index(packet.item_count());
    if (isCount)
        description->set_count(size);
    else
        description->set_size(size);
}

void appendVarint(std::vector<char>& out, uint64_t value) {
    char bytes[kMaxVarintBytes];
    const size_t n = writeVarint(value, bytes);
    out.insert(out.end(), bytes, bytes + n);
}

// A frame without payload: its meaning lies in nature, id and sequence alone.
bool encodeBare(uint32_t id, IPC::Packet_Nature nature, uint32_t sequence, std::vector<char>& out) {
    IPCEncoder encoder(id, nature, sequence);
    return encoder.encode(out);
}

}  // namespace

IPCEncoder::IPCEncoder(uint32_t id, IPC::Packet_Nature nature, uint32_t sequence)
    : m_ScratchCapacity(0), m_Ok(true) {
    m_Packet.set_nature(nature);
    m_Packet.set_id(id);
    // Sequence 0 means none: the field is left out of the header.
    if (sequence != 0)
        m_Packet.set_sequence(sequence);
}

IPCEncoder::~IPCEncoder() = default;

IPCEncoder IPCEncoder::request(const RequestDescription& request, uint32_t sequence) {
    return IPCEncoder(request.id, IPC::Packet::REQUEST, sequence);
}

IPCEncoder IPCEncoder::response(const RequestDescription& request, uint32_t sequence) {
    return IPCEncoder(request.id, IPC::Packet::RESPONSE, sequence);
}

// Copies id and sequence from the request's header, so that the answer can be matched to its
// request.
IPCEncoder IPCEncoder::response(const IPCDecoder& request) {
    return IPCEncoder(request.packet().id(), IPC::Packet::RESPONSE, request.packet().sequence());
}

IPCEncoder IPCEncoder::event(const EventDescription& event) {
    return IPCEncoder(event.id, IPC::Packet::EVENT);
}

// The message is serialized into a scratch buffer that later messages reuse: one of 300 bytes
// allocates 1000, one of 900 then fits, and one of 1200 allocates anew. On failure nothing is
// added to the payload.
void IPCEncoder::addMessage(const google::protobuf::MessageLite& message) {
    const size_t n = message.ByteSizeLong();
    // The null test is needed for an empty message, whose size of 0 is not above a capacity of 0.
    if (!m_Scratch || m_ScratchCapacity < n) {
        const size_t capacity = std::max(n, kMinScratchSize);
        m_Scratch.reset(new (std::nothrow) char[capacity]);
        m_ScratchCapacity = m_Scratch ? capacity : 0;
        if (!m_Scratch) {
            m_Ok = false;
            encoderLog().error("Buffer to small, need %zu, but can't allocate", n);
            return;
        }
    }
    // SerializeToArray refuses sizes beyond int, which no frame could announce anyway.
    if (n > static_cast<size_t>(std::numeric_limits<int>::max()) ||
        !message.SerializeToArray(m_Scratch.get(), static_cast<int>(n))) {
        m_Ok = false;
        encoderLog().error("Can't serialize");
        return;
    }
    m_Payload.insert(m_Payload.end(), m_Scratch.get(), m_Scratch.get() + n);
    appendDescription(m_Packet, static_cast<uint32_t>(n), false);
    m_Packet.set_item_count(m_Packet.item_count() + 1);
}

void IPCEncoder::addString(const std::string& text) {
    m_Payload.insert(m_Payload.end(), text.begin(), text.end());
    // Strings get no description; readString() finds their end by this byte. The text itself must
    // therefore hold no '\0'.
    m_Payload.push_back('\0');
    m_Packet.set_item_count(m_Packet.item_count() + 1);
}

// Null is written as an empty string, so the item still exists and later items keep their index.
void IPCEncoder::addString(const char* text) {
    if (text)
        m_Payload.insert(m_Payload.end(), text, text + strlen(text));
    m_Payload.push_back('\0');
    m_Packet.set_item_count(m_Packet.item_count() + 1);
}

void IPCEncoder::addBytes(const void* data, size_t length) {
    const char* bytes = static_cast<const char*>(data);
    if (length > 0)
        m_Payload.insert(m_Payload.end(), bytes, bytes + length);
    // Written for length 0 as well: without a size the reader would take the rest of the payload
    // as this item. `data` may be null in that case.
    appendDescription(m_Packet, static_cast<uint32_t>(length), false);
    m_Packet.set_item_count(m_Packet.item_count() + 1);
}

void IPCEncoder::addChar(char value) {
    m_Payload.push_back(value);
    m_Packet.set_item_count(m_Packet.item_count() + 1);
}

void IPCEncoder::addInt32(int32_t value) {
    // Zigzag keeps small negative numbers short: -3 becomes 5, a single byte.
    appendVarint(m_Payload, zigzagEncode(value));
    m_Packet.set_item_count(m_Packet.item_count() + 1);
}

void IPCEncoder::addUInt32(uint32_t value) {
    appendVarint(m_Payload, value);
    m_Packet.set_item_count(m_Packet.item_count() + 1);
}

void IPCEncoder::add64(uint64_t value) {
    char bytes[sizeof value];
    // Eight bytes in host order, which read64() copies back unchanged.
    memcpy(bytes, &value, sizeof value);
    m_Payload.insert(m_Payload.end(), bytes, bytes + sizeof bytes);
    m_Packet.set_item_count(m_Packet.item_count() + 1);
}

void IPCEncoder::addUInt32Array(const std::vector<uint32_t>& values) {
    for (const uint32_t value : values)
        appendVarint(m_Payload, value);
    // Here the description holds the number of elements, not of bytes: {1, 300} is written as 01
    // AC 02 with count 2. An empty array needs it too, since an item without a description is read
    // as one element.
    appendDescription(m_Packet, static_cast<uint32_t>(values.size()), true);
    m_Packet.set_item_count(m_Packet.item_count() + 1);
}

// Appends the frame to `out`, which may already hold others. All checks come before the first
// write, so a refused frame leaves `out` as it was.
bool IPCEncoder::encode(std::vector<char>& out) {
    if (!m_Ok) {
        encoderLog().error("Can't create because of encoding issues");
        return false;
    }
    // Set before the header is measured, because the field is part of the header's size. An empty
    // payload is not announced.
    if (!m_Payload.empty())
        m_Packet.set_payload_size(static_cast<uint32_t>(m_Payload.size()));
    char header[kMaxHeaderSize];
    const size_t headerSize = m_Packet.ByteSizeLong();
    // A payload beyond what payload_size can say would be announced wrong.
    if (static_cast<uint64_t>(m_Payload.size()) > std::numeric_limits<uint32_t>::max() ||
        headerSize > kMaxHeaderSize ||
        !m_Packet.SerializeToArray(header, static_cast<int>(headerSize))) {
        m_Ok = false;
        encoderLog().error("Can't serialize");
        return false;
    }
    // Room for the two start bytes and the longest varint, so that the appends below need no
    // further allocation.
    out.reserve(out.size() + 2 + kMaxVarintBytes + headerSize + m_Payload.size());
    out.push_back('[');
    out.push_back('&');
    appendVarint(out, headerSize);
    out.insert(out.end(), header, header + headerSize);
    out.insert(out.end(), m_Payload.begin(), m_Payload.end());
    return true;
}

bool IPCEncoder::encodeRequestFailed(uint32_t id, uint32_t sequence, std::vector<char>& out) {
    return encodeBare(id, IPC::Packet::REQUEST_FAILED, sequence, out);
}

bool IPCEncoder::encodeAttach(uint32_t id, std::vector<char>& out) {
    return encodeBare(id, IPC::Packet::ATTACH, 0, out);
}

bool IPCEncoder::encodeAttached(uint32_t id, std::vector<char>& out) {
    return encodeBare(id, IPC::Packet::ATTACHED, 0, out);
}

bool IPCEncoder::encodeAttachError(uint32_t id, std::vector<char>& out) {
    return encodeBare(id, IPC::Packet::ATTACH_ERROR, 0, out);
}

bool IPCEncoder::encodeResponse(uint32_t id, uint32_t sequence,
                                const google::protobuf::MessageLite* message,
                                std::vector<char>& out) {
    IPCEncoder encoder(id, IPC::Packet::RESPONSE, sequence);
    // With a null message the frame has no payload, which readMessage() accepts as an empty
    // message.
    if (message)
        encoder.addMessage(*message);
    return encoder.encode(out);
}

}  // namespace qel::base::ipc
