#pragma once

#include <stddef.h>
#include <stdint.h>

#include <string>
#include <vector>

#include <qel/base/basics/Export.h>
#include <qel/base/ipc/IPC.pb.h>
#include <qel/base/log/Limiters.h>

namespace google::protobuf {
class MessageLite;
}

namespace qel::base::ipc {

class FrameBudget;
class IIPCClient;
class IIPCServer;
class IPCServerClient;
struct EventDescription;
struct RequestDescription;

// Cuts frames out of a byte stream, parses their headers and hands each packet to the handler
// its nature belongs to: requests and attaches to the server handler, everything else to the
// client handler (each end sets one and leaves the other null; neither is owned). The state
// carries over between decode calls, so frames may arrive in any number of pieces; bytes
// between frames are skipped.
//
// A peer cannot make the decoder allocate more than it allows: a header longer than
// IPCEncoder::kMaxHeaderSize or a payload longer than the setting "ipc_max_payload" of the
// section "main" (1 MiB when unset, unparsable or 0; read when the decoder is made) drops the
// frame, and the search for the next frame starts right after the offending header.
//
// Readers take the packet's items in order, during the handler's call; each fails, leaving its
// output as it was, when the item is missing, has another declared type or does not fit. A
// header that announces more items than its payload holds is dispatched all the same: its
// handler finds out by its reads, and a server answers such a request as it answers any it
// cannot use.
class QEL_EXPORT IPCDecoder {
public:
    IPCDecoder(IIPCServer* serverHandler, IIPCClient* clientHandler);

    void decode(const char* data, size_t length);

    const IPC::Packet& packet() const { return m_Packet; }
    bool matches(const RequestDescription& request) const;
    bool matches(const EventDescription& event) const;

    bool readMessage(google::protobuf::MessageLite& message);
    bool readString(std::string& text);
    // Appends the bytes.
    bool readBytes(std::vector<char>& bytes);
    bool readBool(bool& value);
    bool readChar(char& value);
    bool readInt32(int32_t& value);
    bool readUInt32(uint32_t& value);
    bool read64(uint64_t& value);
    // Appends the elements; a failure part-way keeps those already appended.
    bool readUInt32Array(std::vector<uint32_t>& values);

    // The payload bound this decoder applies.
    uint32_t maxPayloadSize() const { return m_MaxPayloadSize; }
    // True while the handler sees a frame whose payload was passed over unread, because the
    // frames of all clients of its server would have needed more memory than they may hold:
    // every read fails.
    bool payloadDropped() const { return m_PayloadDropped; }

private:
    // The server's clients share one FrameBudget among their decoders.
    friend class FrameBudget;
    friend class IPCServerClient;

    // Where the item the reader asked for lies in the payload.
    struct Item {
        size_t begin;
        size_t end;
        bool sized;
        uint32_t count;
    };

    QEL_HIDDEN bool nextItem(int requiredType, Item& item);
    QEL_HIDDEN void finish(const Item& item, size_t consumed);
    QEL_HIDDEN size_t headerBytes(const char* data, size_t length);
    QEL_HIDDEN void headerComplete(const char* header, size_t length);
    QEL_HIDDEN size_t payloadBytes(const char* data, size_t length);
    QEL_HIDDEN size_t skippedBytes(size_t length);
    QEL_HIDDEN void dispatch();
    QEL_HIDDEN void joinBudget(FrameBudget& budget, int clientId);
    // Gives the buffer back and leaves the budget, for a decoder whose connection ended.
    QEL_HIDDEN void leaveBudget();
    QEL_HIDDEN bool holdsPayload() const;
    // Grows the buffer for the payload; false when the budget had this frame dropped.
    QEL_HIDDEN bool growBuffer(size_t capacity);
    // Tells the budget what the buffer holds now.
    QEL_HIDDEN void chargeBuffer();
    // For the budget: an empty buffer gives its memory back; a frame in the middle of its
    // payload is dropped, and its remaining bytes are passed over.
    QEL_HIDDEN void releaseBuffer();
    QEL_HIDDEN void dropFrame();

    IIPCServer* m_ServerHandler;
    IIPCClient* m_ClientHandler;
    int m_State;
    uint32_t m_HeaderLength;
    int m_HeaderLengthBytes;
    uint32_t m_PayloadLength;
    IPC::Packet m_Packet;
    std::vector<char> m_Buffer;
    uint32_t m_NextItem;
    int m_NextDescription;
    size_t m_Offset;
    uint32_t m_MaxPayloadSize;
    // Per connection, so a peer that keeps sending bad frames costs a few lines, not one each.
    log::LimitExponentially m_DropLimiter;
    log::LimitExponentially m_NatureLimiter;
    FrameBudget* m_Budget;
    size_t m_Charged;
    size_t m_BudgetSlot;
    // Bytes of a dropped frame still to pass over.
    uint32_t m_SkipLength;
    bool m_PayloadDropped;
};

}  // namespace qel::base::ipc
