#pragma once

#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <string>
#include <vector>

#include <qel/base/basics/Export.h>
#include <qel/base/ipc/IPC.pb.h>

namespace google::protobuf {
class MessageLite;
}

namespace qel::base::ipc {

class IPCDecoder;
struct EventDescription;
struct RequestDescription;

// Builds one packet and writes its frame: '[', '&', the header length as a varint, the
// serialized IPC.Packet header and the payload items back to back. Built, filled and encoded
// once, normally on the stack:
//
//     IPCEncoder encoder = IPCEncoder::request(logMessage, ++sequence);
//     encoder.addBytes(data, length);
//     std::vector<char> frame;
//     if (encoder.encode(frame)) ...
//
// An item that fails to encode spoils the packet: every later encode fails.
class QEL_EXPORT IPCEncoder {
public:
    // The largest header a frame carries; decoders refuse longer ones.
    static constexpr size_t kMaxHeaderSize = 1000;

    IPCEncoder(uint32_t id, IPC::Packet_Nature nature, uint32_t sequence = 0);
    virtual ~IPCEncoder();

    static IPCEncoder request(const RequestDescription& request, uint32_t sequence);
    static IPCEncoder response(const RequestDescription& request, uint32_t sequence);
    // The answer to the request the decoder holds: its id and sequence.
    static IPCEncoder response(const IPCDecoder& request);
    static IPCEncoder event(const EventDescription& event);

    void addMessage(const google::protobuf::MessageLite& message);
    void addString(const std::string& text);
    // A null text is written as an empty string.
    void addString(const char* text);
    void addBytes(const void* data, size_t length);
    void addChar(char value);
    void addInt32(int32_t value);
    void addUInt32(uint32_t value);
    void add64(uint64_t value);
    void addUInt32Array(const std::vector<uint32_t>& values);

    // Appends the frame to out; false (and nothing appended) when the packet cannot be encoded.
    bool encode(std::vector<char>& out);

    const IPC::Packet& packet() const { return m_Packet; }

    // Whole frames without items.
    static bool encodeRequestFailed(uint32_t id, uint32_t sequence, std::vector<char>& out);
    static bool encodeAttach(uint32_t id, std::vector<char>& out);
    static bool encodeAttached(uint32_t id, std::vector<char>& out);
    static bool encodeAttachError(uint32_t id, std::vector<char>& out);
    // A response carrying the message as its only item, or no item when message is null.
    static bool encodeResponse(uint32_t id, uint32_t sequence,
                               const google::protobuf::MessageLite* message,
                               std::vector<char>& out);

private:
    IPC::Packet m_Packet;
    std::vector<char> m_Payload;
    std::unique_ptr<char[]> m_Scratch;
    size_t m_ScratchCapacity;
    bool m_Ok;
};

}  // namespace qel::base::ipc
