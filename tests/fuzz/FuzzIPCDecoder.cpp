// libFuzzer target for the IPC decoder: a byte stream fed in pieces into the decoders of both
// ends, whose handlers read the items of every packet with every reader.
//
// The first byte seeds the piece sizes; the rest is the stream. Whatever the stream announces,
// no single allocation while decoding may exceed kAllocationBound: the payload bound is set to
// 4096 bytes here, so every legitimate buffer stays far below it, and an allocation sized by an
// announced length (up to 4 GB) stops the run.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <string>
#include <vector>

#include <qel/base/ipc/IIPCClient.h>
#include <qel/base/ipc/IIPCServer.h>
#include <qel/base/ipc/IPCDecoder.h>
#include <qel/base/ipc/IPCEncoder.h>
#include <qel/base/log/IMessageLogger.h>
#include "FuzzSupport.h"

namespace {

using namespace qel::base;
using ipc::IPCDecoder;
namespace fuzz = qel::test::fuzz;

constexpr size_t kAllocationBound = 64 * 1024;
// Enough to walk past item_count on every packet a fuzzer input can hold a header for.
constexpr int kMaxReads = 48;

// Reads items until the packet's items run out, with the reader chosen per item by the packet.
class ReadingHandler : public ipc::IIPCServer, public ipc::IIPCClient {
public:
    void onAttach(IPCDecoder& d) override { readAll(d); }
    void onRequest(IPCDecoder& d) override { readAll(d); }
    void onEvent(IPCDecoder& d) override { readAll(d); }
    void onAttached(IPCDecoder& d) override { readAll(d); }
    void onAttachError(IPCDecoder& d) override { readAll(d); }
    void onRequestFailed(IPCDecoder& d) override { readAll(d); }
    void onResponse(IPCDecoder& d) override { readAll(d); }

private:
    static void readAll(IPCDecoder& d) {
        const uint32_t pick = d.packet().id() ^ d.packet().sequence();
        for (int i = 0; i < kMaxReads; ++i) {
            switch ((pick + static_cast<uint32_t>(i)) % 9) {
                case 0: {
                    IPC::DataDescription message;
                    d.readMessage(message);
                    break;
                }
                case 1: {
                    std::string text;
                    d.readString(text);
                    break;
                }
                case 2: {
                    std::vector<char> bytes;
                    d.readBytes(bytes);
                    break;
                }
                case 3: {
                    bool value;
                    d.readBool(value);
                    break;
                }
                case 4: {
                    char value;
                    d.readChar(value);
                    break;
                }
                case 5: {
                    int32_t value;
                    d.readInt32(value);
                    break;
                }
                case 6: {
                    uint32_t value;
                    d.readUInt32(value);
                    break;
                }
                case 7: {
                    uint64_t value;
                    d.read64(value);
                    break;
                }
                default: {
                    std::vector<uint32_t> values;
                    d.readUInt32Array(values);
                    break;
                }
            }
        }
        // An answer built from what arrived must encode or fail cleanly.
        ipc::IPCEncoder answer = ipc::IPCEncoder::response(d);
        std::vector<char> frame;
        answer.encode(frame);
    }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::quietLogging("[main]\nipc_max_payload=4096\n");
    fuzz::AllocationWatch::install(kAllocationBound);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ReadingHandler handler;
    IPCDecoder server(&handler, nullptr);
    IPCDecoder client(nullptr, &handler);
    IPCDecoder both(&handler, &handler);
    fuzz::AllocationWatch::begin();
    fuzz::forEachPiece(data, size, [&](const char* piece, size_t length, uint32_t) {
        server.decode(piece, length);
        client.decode(piece, length);
        both.decode(piece, length);
    });
    fuzz::AllocationWatch::end("decoding", size);
    return 0;
}
