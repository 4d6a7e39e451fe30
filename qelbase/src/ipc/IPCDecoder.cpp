/*
 * Turns a byte stream, cut at any point, into frames of '[', '&', a varint header length, a
 * protobuf header and an optional payload. decode() drives a state machine that puts the header in
 * m_Packet and the payload in m_Buffer; dispatch() then calls the handler. The handler takes the
 * items out with the read methods, which share one cursor and so must be called in the order the
 * items were written, and during that call, since the buffer is emptied after it. With a
 * FrameBudget joined, payload growth is asked for first, and a refused frame is skipped and
 * dispatched without a readable payload.
 */
#include <qel/base/ipc/IPCDecoder.h>

#include <string.h>

#include <algorithm>
#include <limits>
#include <new>

#include <google/protobuf/message_lite.h>

#include <qel/base/config/Configuration.h>
#include <qel/base/ipc/EventDescription.h>
#include <qel/base/ipc/IIPCClient.h>
#include <qel/base/ipc/IIPCServer.h>
#include <qel/base/ipc/IPCEncoder.h>
#include <qel/base/ipc/RequestDescription.h>

#include "ipc/FrameBudget.h"
#include "log/ClassContext.h"
#include "strings/Varint.h"

namespace qel::base::ipc {

using strings::readVarint;
using strings::zigzagDecode;

namespace {

// Frame states.
constexpr int kLookForStart = 0;
constexpr int kLookForAmpersand = 1;
constexpr int kHeaderLength = 2;
constexpr int kHeader = 3;
// The payload gathers in m_Buffer; a frame that announces none is dispatched from its header and
// does not enter this state.
constexpr int kPayload = 4;
// The rest of a frame whose payload was dropped.
constexpr int kSkipPayload = 5;

// The longest header length field: two varint bytes hold up to 16383, enough for any header
// an encoder writes.
constexpr int kMaxHeaderLengthBytes = 2;

// Large enough for every log record; a product with bigger items raises it.
constexpr uint32_t kDefaultMaxPayloadSize = 1024 * 1024;
constexpr const char* kMaxPayloadKey = "ipc_max_payload";

// The buffer keeps at most this much memory between frames, so one large frame does not pin
// its size for the life of the connection.
constexpr size_t kRetainedBufferSize = 64 * 1024;

// A bound of 0 would refuse every payload: such a setting is taken for a mistake.
uint32_t configuredMaxPayloadSize() {
    // Read when a decoder is constructed, so a changed setting reaches new connections and not
    // those already open.
    const uint32_t bound =
        config::Configuration::findSection("main").getUInt(kMaxPayloadKey, kDefaultMaxPayloadSize);
    return bound > 0 ? bound : kDefaultMaxPayloadSize;
}

log::Context& decoderLog() {
    return log::classContext<IPCDecoder>();
}

// The leading bytes of a serialized message up to its first field whose length runs past the
// end. Protobuf's parser takes the length of a nested message on trust, and inside one that
// claims more bytes than there are, reserves up to 50 MB for a string of the claimed length
// before it finds the input short. Such input cannot parse anyway, so only this prefix is handed
// to the parser. That covers one level of nesting, which is all a header has; protobuf's own
// checks suffice for everything else.
size_t wellDelimitedPrefix(const char* data, size_t length) {
    // For 08 01 0A 05 61 62 the result is 2: the first field is complete, the second claims 5
    // bytes where 2 are left. Input malformed in another way yields the full length and is left to
    // the parser.
    size_t at = 0;
    while (at < length) {
        const size_t fieldStart = at;
        uint64_t tag = 0;
        uint64_t value = 0;
        size_t n = readVarint(data + at, length - at, tag);
        if (n == 0)
            return length;
        at += n;
        switch (tag & 7) {
            case 0:
                n = readVarint(data + at, length - at, value);
                if (n == 0)
                    return length;
                at += n;
                break;
            case 1:
                // This may step past the end; the loop condition then stops the walk before length
                // - at is computed again.
                at += 8;
                break;
            case 2:
                n = readVarint(data + at, length - at, value);
                if (n == 0)
                    return length;
                at += n;
                // The length is compared with what is left, not added to the position, where a
                // huge value could wrap around.
                if (value > length - at)
                    return fieldStart;
                at += value;
                break;
            case 5:
                at += 4;
                break;
            // The remaining wire types are not walked here; the parser judges them.
            default:
                return length;
        }
    }
    return length;
}

}  // namespace

// Either handler may be null: dispatch() then ignores the frames meant for that side. Until
// joinBudget() is called the payload limit is the only bound on the buffer.
IPCDecoder::IPCDecoder(IIPCServer* serverHandler, IIPCClient* clientHandler)
    : m_ServerHandler(serverHandler),
      m_ClientHandler(clientHandler),
      m_State(kLookForStart),
      m_HeaderLength(0),
      m_HeaderLengthBytes(0),
      m_PayloadLength(0),
      m_NextItem(0),
      m_NextDescription(0),
      m_Offset(0),
      m_MaxPayloadSize(configuredMaxPayloadSize()),
      m_Budget(nullptr),
      m_Charged(0),
      m_BudgetSlot(0),
      m_SkipLength(0),
      m_PayloadDropped(false) {}

// A frame may be spread over many calls, and one call may hold many frames: all progress is kept
// in members, and the helpers return how many bytes they used. Handlers run inside this loop,
// which goes on using the decoder afterwards, so the decoder must outlive the call even if a
// handler disconnects its client.
void IPCDecoder::decode(const char* data, size_t length) {
    size_t i = 0;
    while (i < length) {
        switch (m_State) {
            case kLookForStart: {
                // Bytes before a '[' are passed over without a report; this is also how the stream
                // is picked up again after a dropped frame.
                const void* start = memchr(data + i, '[', length - i);
                if (!start)
                    return;
                i = static_cast<size_t>(static_cast<const char*>(start) - data) + 1;
                m_State = kLookForAmpersand;
                break;
            }
            case kLookForAmpersand:
                // A byte other than '&' is dropped, not taken as a new '['.
                if (data[i++] == '&') {
                    m_HeaderLength = 0;
                    m_HeaderLengthBytes = 0;
                    m_State = kHeaderLength;
                } else {
                    m_State = kLookForStart;
                }
                break;
            case kHeaderLength: {
                const uint8_t byte = static_cast<uint8_t>(data[i++]);
                // The low seven bits come first: 0x96 0x01 gives 22 + (1 << 7) = 150.
                m_HeaderLength |= static_cast<uint32_t>(byte & 0x7F) << (7 * m_HeaderLengthBytes);
                ++m_HeaderLengthBytes;
                if (byte & 0x80) {
                    // The second byte still asks for another one. Refusing here also keeps the
                    // shift above at 7 bits or less.
                    if (m_HeaderLengthBytes == kMaxHeaderLengthBytes) {
                        decoderLog().warn(&m_DropLimiter,
                                          "Frame dropped: header length field of more than %d "
                                          "bytes",
                                          kMaxHeaderLengthBytes);
                        m_State = kLookForStart;
                    }
                    break;
                }
                // Checked before any header byte is stored, so a split header cannot make the
                // buffer grow beyond this size.
                if (m_HeaderLength > IPCEncoder::kMaxHeaderSize) {
                    decoderLog().warn(
                        &m_DropLimiter, "Frame dropped: header of %u bytes, more than %u",
                        m_HeaderLength, static_cast<unsigned>(IPCEncoder::kMaxHeaderSize));
                    m_State = kLookForStart;
                    break;
                }
                // headerBytes() takes an empty buffer as the sign that no part of this header has
                // been stored yet. The capacity stays for reuse.
                m_Buffer.clear();
                m_State = kHeader;
                // An empty header has no byte to wait for; completing it here avoids holding the
                // frame back until more input arrives.
                if (m_HeaderLength == 0)
                    headerComplete(data + i, 0);
                break;
            }
            case kHeader:
                i += headerBytes(data + i, length - i);
                break;
            case kPayload:
                i += payloadBytes(data + i, length - i);
                break;
            case kSkipPayload:
                i += skippedBytes(length - i);
                break;
        }
    }
}

size_t IPCDecoder::headerBytes(const char* data, size_t length) {
    // A header that lies whole in the input is parsed in place, without a copy. Otherwise its
    // pieces are joined in m_Buffer, which the payload uses later.
    if (m_Buffer.empty() && length >= m_HeaderLength) {
        headerComplete(data, m_HeaderLength);
        return m_HeaderLength;
    }
    const size_t take = std::min(length, m_HeaderLength - m_Buffer.size());
    m_Buffer.insert(m_Buffer.end(), data, data + take);
    chargeBuffer();
    if (m_Buffer.size() == m_HeaderLength)
        headerComplete(m_Buffer.data(), m_Buffer.size());
    return take;
}

// Parses the header and chooses what follows: payload, skipping, or dispatch at once. `header` may
// point into m_Buffer, so the buffer is cleared after the parse, not before.
void IPCDecoder::headerComplete(const char* header, size_t length) {
    const size_t parsable = wellDelimitedPrefix(header, length);
    const bool parsed =
        m_Packet.ParseFromArray(header, static_cast<int>(parsable)) && parsable == length;
    m_Buffer.clear();
    // A header that does not parse counts as announcing no payload, so none of the bytes after it
    // are collected for it.
    m_PayloadLength = parsed ? m_Packet.payload_size() : 0;
    // The state for the outcomes that leave no bytes to take; the branches for a payload or a skip
    // replace it below.
    m_State = kLookForStart;
    // The payload is not skipped: its bytes are searched for the next frame like any others.
    if (m_PayloadLength > m_MaxPayloadSize) {
        decoderLog().warn(&m_DropLimiter, "Frame dropped: payload of %u bytes, more than %u",
                          m_PayloadLength, m_MaxPayloadSize);
        return;
    }
    if (m_PayloadLength > 0 && m_Budget && m_PayloadLength > m_Budget->limit()) {
        // Could never be held: passed over at once.
        m_Budget->reportDrop(*this, m_PayloadLength, 0);
        m_SkipLength = m_PayloadLength;
        m_PayloadDropped = true;
        m_State = kSkipPayload;
        return;
    }
    if (m_PayloadLength > 0) {
        m_State = kPayload;
        return;
    }
    dispatch();
}

// Capacity doubles but stops at the announced size. With 4096 bytes held in a full buffer of 4096,
// a payload of 10000 and 100 new bytes, it grows to 8192, and the next time to 10000 instead of
// 16384. When growing fails, 0 is returned and nothing is lost: the state is kSkipPayload by then,
// and decode() passes the same bytes to skippedBytes().
size_t IPCDecoder::payloadBytes(const char* data, size_t length) {
    const size_t take = std::min(length, m_PayloadLength - m_Buffer.size());
    const size_t needed = m_Buffer.size() + take;
    // Memory follows the bytes that arrived, never the length a peer merely announced.
    if (needed > m_Buffer.capacity() &&
        !growBuffer(std::min(std::max(needed, 2 * m_Buffer.capacity()), size_t{m_PayloadLength})))
        return 0;
    m_Buffer.insert(m_Buffer.end(), data, data + take);
    if (m_Buffer.size() == m_PayloadLength) {
        m_State = kLookForStart;
        // The readers work on m_Buffer, so it is cleared only after the handler has returned.
        dispatch();
        m_Buffer.clear();
        if (m_Buffer.capacity() > kRetainedBufferSize) {
            // clear() keeps the capacity; swapping with an empty vector gives the memory back, and
            // the budget is told of the new size.
            std::vector<char>().swap(m_Buffer);
            chargeBuffer();
        }
    }
    return take;
}

size_t IPCDecoder::skippedBytes(size_t length) {
    const size_t take = std::min(length, size_t{m_SkipLength});
    m_SkipLength -= static_cast<uint32_t>(take);
    if (m_SkipLength == 0) {
        // The header still reaches its handler, so that a request is answered.
        m_State = kLookForStart;
        // m_PayloadDropped is still set during the call, which makes the read methods return
        // false. It is reset afterwards, or the next frame would be unreadable too.
        dispatch();
        m_PayloadDropped = false;
    }
    return take;
}

void IPCDecoder::joinBudget(FrameBudget& budget, int clientId) {
    budget.add(*this, clientId);
}

void IPCDecoder::leaveBudget() {
    if (!m_Budget)
        return;
    // The buffer is freed before the budget forgets this decoder. Without a budget there is
    // nothing to do.
    std::vector<char>().swap(m_Buffer);
    m_Budget->remove(*this);
}

// False for a buffer merely kept between frames and for one that holds part of a header.
bool IPCDecoder::holdsPayload() const {
    return m_State == kPayload && !m_Buffer.empty();
}

// Makes room for `capacity` bytes, or drops the current frame and returns false. The budget is
// asked before the allocation, so memory is not taken first and accounted for later.
bool IPCDecoder::growBuffer(size_t capacity) {
    if (m_Budget && !m_Budget->reserve(*this, capacity)) {
        dropFrame();
        return false;
    }
    const size_t before = m_Buffer.capacity();
    try {
        m_Buffer.reserve(capacity);
    } catch (const std::bad_alloc&) {
        // With a budget the drop is reported by dropFrame(), so logging here as well would report
        // it twice.
        if (!m_Budget)
            decoderLog().warn(&m_DropLimiter, "Frame dropped: no memory for %u payload bytes",
                              m_PayloadLength);
        dropFrame();
        return false;
    }
    // The vector may have allocated more than was asked for; the charge follows its real capacity.
    // The storage it replaced is reported separately as freed.
    chargeBuffer();
    if (m_Budget && before > 0)
        m_Budget->replaced(before);
    return true;
}

// To be called after any step that may have changed the capacity. The budget is called only if the
// figure differs from the one charged.
void IPCDecoder::chargeBuffer() {
    if (m_Budget && m_Buffer.capacity() != m_Charged)
        m_Budget->charge(*this, m_Buffer.capacity());
}

void IPCDecoder::releaseBuffer() {
    std::vector<char>().swap(m_Buffer);
    chargeBuffer();
}

// Turns a half-received frame into a skipped one. With 300 of 1000 bytes stored, 700 remain to be
// skipped. The count is taken before releaseBuffer(), which empties the buffer.
void IPCDecoder::dropFrame() {
    const size_t received = m_Buffer.size();
    m_SkipLength = m_PayloadLength - static_cast<uint32_t>(received);
    m_PayloadDropped = true;
    m_State = kSkipPayload;
    releaseBuffer();
    if (m_Budget)
        m_Budget->reportDrop(*this, m_PayloadLength, received);
}

// Starts the item cursor afresh and routes by nature: requests and attaches go to the server
// handler, the other known natures to the client handler. A frame whose handler is null is ignored
// without a report.
void IPCDecoder::dispatch() {
    m_NextItem = 0;
    m_NextDescription = 0;
    m_Offset = 0;
    const int nature = m_Packet.nature();
    switch (nature) {
        case IPC::Packet::REQUEST:
            if (m_ServerHandler)
                m_ServerHandler->onRequest(*this);
            break;
        case IPC::Packet::ATTACH:
            if (m_ServerHandler)
                m_ServerHandler->onAttach(*this);
            break;
        case IPC::Packet::REQUEST_FAILED:
            if (m_ClientHandler)
                m_ClientHandler->onRequestFailed(*this);
            break;
        case IPC::Packet::RESPONSE:
            if (m_ClientHandler)
                m_ClientHandler->onResponse(*this);
            break;
        case IPC::Packet::EVENT:
            if (m_ClientHandler)
                m_ClientHandler->onEvent(*this);
            break;
        case IPC::Packet::ATTACHED:
            if (m_ClientHandler)
                m_ClientHandler->onAttached(*this);
            break;
        case IPC::Packet::ATTACH_ERROR:
            if (m_ClientHandler)
                m_ClientHandler->onAttachError(*this);
            break;
        default:
            decoderLog().error(&m_NatureLimiter, "not supported nature=%d", nature);
            break;
    }
}

// Compares the id alone; the nature was already settled by the handler that was called.
bool IPCDecoder::matches(const RequestDescription& request) const {
    return m_Packet.id() == request.id;
}

bool IPCDecoder::matches(const EventDescription& event) const {
    return m_Packet.id() == event.id;
}

// Finds the bounds of the next item and counts it. Descriptions are optional and must come in
// index order, as only the next one is compared: with a single description of index 1, item 0 is
// undescribed and item 1 uses it. Without a size the item may reach to the end of the payload, and
// the reader reports through finish() how much it used.
bool IPCDecoder::nextItem(int requiredType, Item& item) {
    if (m_PayloadDropped || m_NextItem >= m_Packet.item_count())
        return false;
    item.begin = m_Offset;
    item.end = m_Buffer.size();
    item.sized = false;
    item.count = 1;
    const bool described = m_NextDescription < m_Packet.items_size() &&
                           m_Packet.items(m_NextDescription).index() == m_NextItem;
    ++m_NextItem;
    if (!described)
        return true;
    const IPC::DataDescription& description = m_Packet.items(m_NextDescription++);
    // A type is checked only if the sender gave one. On this and the size refusal below, the item
    // is already counted but m_Offset has not moved.
    if (description.has_type() && description.type() != requiredType)
        return false;
    item.count = description.count();
    if (description.has_size()) {
        if (description.size() > item.end - item.begin)
            return false;
        item.end = item.begin + description.size();
        item.sized = true;
        // A sized item is passed whether or not the reader can decode it.
        m_Offset = item.end;
    }
    return true;
}

// Moves the cursor past an item without a size; for a sized one nextItem() has already done so.
void IPCDecoder::finish(const Item& item, size_t consumed) {
    if (!item.sized)
        m_Offset = item.begin + consumed;
}

bool IPCDecoder::readMessage(google::protobuf::MessageLite& message) {
    if (m_PayloadDropped)
        return false;
    // A frame without payload bytes stands for an empty message: the call succeeds and leaves
    // `message` as the caller passed it.
    if (m_Buffer.empty())
        return true;
    Item item;
    if (!nextItem(IPC::DataDescription::TYPE_MESSAGE, item))
        return false;
    const size_t size = item.end - item.begin;
    if (size == 0) {
        finish(item, 0);
        return true;
    }
    const char* data = m_Buffer.data() + item.begin;
    if (size > static_cast<size_t>(std::numeric_limits<int>::max()) ||
        wellDelimitedPrefix(data, size) != size ||
        !message.ParseFromArray(data, static_cast<int>(size)))
        return false;
    // Matters only for an item without a size: the cursor moves by the message's encoded size,
    // capped so that it stays within the payload.
    finish(item, std::min(message.ByteSizeLong(), size));
    return true;
}

bool IPCDecoder::readString(std::string& text) {
    Item item;
    if (!nextItem(IPC::DataDescription::TYPE_STRING, item) || item.end == item.begin)
        return false;
    const char* begin = m_Buffer.data() + item.begin;
    // The terminator marks the end of a string, as strings may come without a description. It is
    // searched for within the item's bounds and passed over, but not stored in `text`.
    const void* nul = memchr(begin, '\0', item.end - item.begin);
    if (!nul)
        return false;
    const size_t length = static_cast<size_t>(static_cast<const char*>(nul) - begin);
    text.assign(begin, length);
    finish(item, length + 1);
    return true;
}

bool IPCDecoder::readBytes(std::vector<char>& bytes) {
    Item item;
    if (!nextItem(IPC::DataDescription::TYPE_BYTES, item))
        return false;
    // Appends to what the caller already has in `bytes`, unlike readString(), which replaces.
    // Without a size the item is the whole rest of the payload.
    bytes.insert(bytes.end(), m_Buffer.data() + item.begin, m_Buffer.data() + item.end);
    finish(item, item.end - item.begin);
    return true;
}

bool IPCDecoder::readBool(bool& value) {
    char byte;
    if (!readChar(byte))
        return false;
    value = byte != 0;
    return true;
}

bool IPCDecoder::readChar(char& value) {
    Item item;
    if (!nextItem(IPC::DataDescription::TYPE_BYTES, item) || item.end - item.begin < 1)
        return false;
    value = m_Buffer[item.begin];
    finish(item, 1);
    return true;
}

bool IPCDecoder::readInt32(int32_t& value) {
    Item item;
    uint64_t raw = 0;
    if (!nextItem(IPC::DataDescription::TYPE_INT32, item))
        return false;
    const size_t n = readVarint(m_Buffer.data() + item.begin, item.end - item.begin, raw);
    if (n == 0)
        return false;
    // Undoes the zigzag mapping of addInt32(): a raw 5 gives -3.
    value = static_cast<int32_t>(zigzagDecode(raw));
    finish(item, n);
    return true;
}

bool IPCDecoder::readUInt32(uint32_t& value) {
    Item item;
    uint64_t raw = 0;
    if (!nextItem(IPC::DataDescription::TYPE_UINT32, item))
        return false;
    const size_t n = readVarint(m_Buffer.data() + item.begin, item.end - item.begin, raw);
    if (n == 0)
        return false;
    // A varint wider than 32 bits is cut to its low 32 bits, not refused.
    value = static_cast<uint32_t>(raw);
    finish(item, n);
    return true;
}

bool IPCDecoder::read64(uint64_t& value) {
    Item item;
    if (!nextItem(IPC::DataDescription::TYPE_64, item) || item.end - item.begin < sizeof value)
        return false;
    // Copied because the item may start at any address, aligned or not. The bytes are in host
    // order, as add64() writes them.
    memcpy(&value, m_Buffer.data() + item.begin, sizeof value);
    finish(item, sizeof value);
    return true;
}

bool IPCDecoder::readUInt32Array(std::vector<uint32_t>& values) {
    Item item;
    if (!nextItem(IPC::DataDescription::TYPE_UINT32, item))
        return false;
    // Every element takes a byte at least: a count beyond the item's bytes reserves nothing more.
    values.reserve(values.size() + std::min<size_t>(item.count, item.end - item.begin));
    size_t position = item.begin;
    // The values are appended. If one cannot be read the call fails, and those read before it stay
    // in `values`.
    for (uint32_t k = 0; k < item.count; ++k) {
        uint64_t raw = 0;
        const size_t n = readVarint(m_Buffer.data() + position, item.end - position, raw);
        if (n == 0)
            return false;
        values.push_back(static_cast<uint32_t>(raw));
        position += n;
    }
    finish(item, position - item.begin);
    return true;
}

}  // namespace qel::base::ipc
