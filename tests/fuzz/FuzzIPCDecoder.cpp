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

#include <sanitizer/allocator_interface.h>
#include <sanitizer/common_interface_defs.h>

#include <boost/make_shared.hpp>

#include <qel/base/config/Configuration.h>
#include <qel/base/config/ConfigurationImpl.h>
#include <qel/base/ipc/IIPCClient.h>
#include <qel/base/ipc/IIPCServer.h>
#include <qel/base/ipc/IPCDecoder.h>
#include <qel/base/ipc/IPCEncoder.h>
#include <qel/base/log/IContext.h>
#include <qel/base/log/IMessageLogger.h>
#include <qel/base/log/LogBag.h>
#include <qel/base/log/ProcessState.h>
#include "support/NullMessageLogger.h"

namespace {

using namespace qel::base;
using ipc::IPCDecoder;

constexpr size_t kAllocationBound = 64 * 1024;
// Enough to walk past item_count on every packet a fuzzer input can hold a header for.
constexpr int kMaxReads = 48;

bool g_Watching = false;
size_t g_Largest = 0;

void onMalloc(const volatile void*, size_t size) {
    if (!g_Watching || size <= g_Largest)
        return;
    g_Largest = size;
    // Where it came from; the run stops once the input is through.
    if (size > kAllocationBound)
        __sanitizer_print_stack_trace();
}
void onFree(const volatile void*) {}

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
    log::state::setOutputMask(log::IContext::DEFAULT_MASK & ~log::IContext::MASK_ECHO);
    log::LogBag::setIMessageLogger(boost::make_shared<qel::test::NullMessageLogger>());
    auto settings = boost::make_shared<config::ConfigurationImpl>();
    settings->loadString("[main]\nipc_max_payload=4096\n");
    config::Configuration::setPointer(settings);
    __sanitizer_install_malloc_and_free_hooks(&onMalloc, &onFree);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0)
        return 0;
    ReadingHandler handler;
    IPCDecoder server(&handler, nullptr);
    IPCDecoder client(nullptr, &handler);
    IPCDecoder both(&handler, &handler);

    uint32_t state = data[0] * 2654435761U + 1;
    const char* next = reinterpret_cast<const char*>(data + 1);
    size_t left = size - 1;
    g_Largest = 0;
    g_Watching = true;
    while (left > 0) {
        state = state * 1103515245U + 12345U;
        size_t piece = ((state >> 16) % 64) + 1;
        if (((state >> 8) & 0xF) == 0)
            piece = left;
        piece = std::min(piece, left);
        server.decode(next, piece);
        client.decode(next, piece);
        both.decode(next, piece);
        next += piece;
        left -= piece;
    }
    g_Watching = false;
    if (g_Largest > kAllocationBound) {
        fprintf(stderr, "allocation of %zu bytes while decoding %zu input bytes\n", g_Largest,
                size);
        abort();
    }
    return 0;
}
