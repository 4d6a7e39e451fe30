// libFuzzer target for the collector's request path: bytes of four clients fed in pieces into an
// IPC log server, whose pieces go through a content queue into a stream that frames them as the
// collector's file output does.
//
// The first byte seeds the piece sizes and which client sends each piece; the rest is the
// stream. Every message the collector's stream produces must be one that DLT readers can split
// (HTYP announcing ECU id, timestamp and extended header, LEN equal to its size), every answer
// a client gets must be a whole REQUEST_FAILED frame, and no single allocation may grow with
// what a header announces: the payload bound is 70000 bytes here, just above the largest piece.
// The frames of all clients together may hold 150000 bytes, so that inputs with large frames
// make the server give back buffers and drop frames: what it holds must stay within that bound
// after every piece, and nothing once the clients are gone.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>

#include <qel/base/ipc/IIPCClient.h>
#include <qel/base/ipc/IPCDecoder.h>
#include <qel/base/log/IMessageLogger.h>
#include <qel/base/os/IServerStreamSender.h>

#include "FuzzSupport.h"
#include "ipc/FrameBudget.h"
#include "log/output/IPCLogServer.h"
#include "log/output/LogCallbackStream.h"
#include "log/output/LogContentQueue.h"

namespace {

using namespace qel::base;
using ipc::IPCDecoder;
namespace fuzz = qel::test::fuzz;

constexpr size_t kAllocationBound = 256 * 1024;
constexpr int kClients = 4;
constexpr size_t kBufferTotal = 150000;

// A framed message as the collector's output writes it; aborts on one no reader could split.
void checkFramed(const char* data, size_t length) {
    const auto* p = reinterpret_cast<const unsigned char*>(data);
    const size_t announced = length >= 4 ? (size_t{p[2]} << 8) | p[3] : 0;
    if (length < 4 + 18 || p[0] != 0x15 || announced != length) {
        fprintf(stderr, "unreadable message of %zu bytes (LEN %zu, HTYP %02x)\n", length, announced,
                length > 0 ? p[0] : 0);
        abort();
    }
}

// What the collector answers: only REQUEST_FAILED, and only whole frames.
class AnswerChecker : public ipc::IIPCClient {
public:
    void onEvent(IPCDecoder&) override { wrong("EVENT"); }
    void onAttached(IPCDecoder&) override { wrong("ATTACHED"); }
    void onAttachError(IPCDecoder&) override {}
    void onRequestFailed(IPCDecoder&) override { ++failures; }
    void onResponse(IPCDecoder&) override { wrong("RESPONSE"); }
    unsigned long failures = 0;

private:
    static void wrong(const char* what) {
        fprintf(stderr, "collector answered with %s\n", what);
        abort();
    }
};

class AnswerSink final : public os::IServerStreamSender {
public:
    AnswerSink() {
        for (int c = 0; c < kClients; ++c)
            decoders.push_back(std::make_unique<IPCDecoder>(nullptr, &checker));
    }
    void send(int clientId, const char* data, size_t length) override {
        if (clientId < 0 || clientId >= kClients)
            abort();
        decoders[static_cast<size_t>(clientId)]->decode(data, length);
    }
    AnswerChecker checker;
    std::vector<std::unique_ptr<IPCDecoder>> decoders;
};

struct Collector {
    Collector()
        : queue(log::LogContentQueue::create(16)),
          stream(boost::make_shared<log::LogCallbackStream>(queue, &checkFramed, false)),
          server(queue),
          answers(boost::make_shared<AnswerSink>()) {
        server.setStreamSender(answers);
    }
    boost::shared_ptr<log::LogContentQueue> queue;
    boost::shared_ptr<log::LogCallbackStream> stream;
    log::IPCLogServer server;
    boost::shared_ptr<AnswerSink> answers;
};

Collector* g_Collector = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::quietLogging("[main]\nipc_max_payload=70000\nipc_buffer_total=150000\n");
    // Made after the setting: the decoders read their bound when they are made.
    g_Collector = new Collector;
    fuzz::AllocationWatch::install(kAllocationBound);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    log::IPCLogServer& server = g_Collector->server;
    for (int c = 0; c < kClients; ++c)
        server.onConnect(c);
    fuzz::AllocationWatch::begin();
    const ipc::FrameBudget& budget = server.frameBudget();
    if (budget.limit() != kBufferTotal)
        abort();
    fuzz::forEachPiece(data, size, [&](const char* piece, size_t length, uint32_t choice) {
        server.onReceive(static_cast<int>(choice % kClients), piece, length);
        // Only a split header (at most 1000 bytes, in a buffer that may have doubled on the
        // way) takes a client beyond it.
        if (budget.held() > kBufferTotal + kClients * 2000) {
            fprintf(stderr, "frames hold %zu bytes, more than %zu\n", budget.held(), kBufferTotal);
            abort();
        }
    });
    // A client's decoder and its half-read frame go with its connection.
    for (int c = 0; c < kClients; ++c)
        server.onDisconnect(c);
    if (budget.held() != 0 || budget.decoders() != 0) {
        fprintf(stderr, "%zu bytes of %zu decoders left after the clients went\n", budget.held(),
                budget.decoders());
        abort();
    }
    fuzz::AllocationWatch::end("collecting", size);
    return 0;
}
