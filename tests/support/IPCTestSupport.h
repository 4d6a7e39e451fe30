#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <qel/base/ipc/EventDescription.h>
#include <qel/base/ipc/IIPCClient.h>
#include <qel/base/ipc/IIPCServer.h>
#include <qel/base/ipc/IPC.pb.h>
#include <qel/base/ipc/IPCDecoder.h>
#include <qel/base/ipc/IPCDescription.h>
#include <qel/base/ipc/IPCEncoder.h>
#include <qel/base/ipc/RequestDescription.h>
#include <qel/base/log/ProcessState.h>
#include <qel/base/os/IClientStreamSender.h>
#include <qel/base/os/IServerStreamSender.h>

namespace qel::test::ipc {

using qel::base::ipc::IPCDecoder;
using qel::base::ipc::IPCEncoder;

// Keeps what a client sends; `accept` decides the result.
class MemoryClientSender : public base::os::IClientStreamSender {
public:
    bool send(const char* data, size_t length) override {
        if (!accept)
            return false;
        bytes.append(data, length);
        return true;
    }
    std::string take() { return std::exchange(bytes, std::string()); }

    bool accept = true;
    std::string bytes;
};

// Keeps what a server sends, per client and in the order of the sends.
class MemoryServerSender : public base::os::IServerStreamSender {
public:
    void send(int clientId, const char* data, size_t length) override {
        bytes[clientId].append(data, length);
        order.push_back(clientId);
    }
    std::string take(int clientId) { return std::exchange(bytes[clientId], std::string()); }

    std::map<int, std::string> bytes;
    std::vector<int> order;
};

// An interface of one event (Tick, a string) and one request (Echo, a string).
constexpr uint32_t kTick = 0x10;
constexpr uint32_t kEcho = 1;

inline const base::ipc::IPCDescription& tickInterface() {
    using base::ipc::EventDescription;
    using base::ipc::RequestDescription;
    static const base::ipc::IPCDescription description = [] {
        base::ipc::IPCDescription d;
        d.addEvent(EventDescription("Tick", kTick).addData(IPC::DataDescription::TYPE_STRING));
        d.addRequest(
            RequestDescription("Echo", kEcho).addParameter(IPC::DataDescription::TYPE_STRING));
        return d;
    }();
    return description;
}

// Both handler interfaces at once: every dispatch is kept with the slot it reached and a copy
// of its header; `onDispatch`, when set, reads the items during the call.
class RecordingHandler : public base::ipc::IIPCServer, public base::ipc::IIPCClient {
public:
    struct Dispatch {
        std::string slot;
        IPC::Packet packet;
    };

    void onAttach(IPCDecoder& d) override { record("onAttach", d); }
    void onRequest(IPCDecoder& d) override { record("onRequest", d); }
    void onEvent(IPCDecoder& d) override { record("onEvent", d); }
    void onAttached(IPCDecoder& d) override { record("onAttached", d); }
    void onAttachError(IPCDecoder& d) override { record("onAttachError", d); }
    void onRequestFailed(IPCDecoder& d) override { record("onRequestFailed", d); }
    void onResponse(IPCDecoder& d) override { record("onResponse", d); }

    std::vector<Dispatch> dispatches;
    std::function<void(IPCDecoder&)> onDispatch;

private:
    void record(const char* slot, IPCDecoder& decoder) {
        dispatches.push_back({slot, decoder.packet()});
        if (onDispatch)
            onDispatch(decoder);
    }
};

inline std::string frameOf(IPCEncoder& encoder) {
    std::vector<char> out;
    EXPECT_TRUE(encoder.encode(out));
    return std::string(out.begin(), out.end());
}

inline std::string varint(uint64_t value) {
    std::string out;
    while (value >= 0x80) {
        out += static_cast<char>((value & 0x7F) | 0x80);
        value >>= 7;
    }
    out += static_cast<char>(value);
    return out;
}

// A frame as any peer could write it: the header as given (payload_size untouched) and the
// payload bytes.
inline std::string rawFrame(const IPC::Packet& header, const std::string& payload = "") {
    const std::string bytes = header.SerializeAsString();
    return "[&" + varint(bytes.size()) + bytes + payload;
}

inline std::string rawFrameFromHeaderBytes(const std::string& headerBytes,
                                           const std::string& payload = "") {
    return "[&" + varint(headerBytes.size()) + headerBytes + payload;
}

inline void feed(IPCDecoder& decoder, const std::string& bytes) {
    decoder.decode(bytes.data(), bytes.size());
}

}  // namespace qel::test::ipc
