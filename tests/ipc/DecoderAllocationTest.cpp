// A peer's announced lengths do not size the decoder's memory: what it allocates follows the
// bytes that arrived and stays within the bound, and a finished large frame gives its memory
// back. The test program counts operator new, so it runs on its own.
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include <gtest/gtest.h>

#include "ipc/IPCTestSupport.h"

namespace {
std::atomic<size_t> g_Largest{0};
std::atomic<long long> g_Live{0};
}  // namespace

void* operator new(size_t size) {
    size_t largest = g_Largest.load(std::memory_order_relaxed);
    while (size > largest && !g_Largest.compare_exchange_weak(largest, size)) {
    }
    void* p = std::malloc(size ? size : 1);
    if (!p)
        throw std::bad_alloc();
    g_Live.fetch_add(static_cast<long long>(malloc_usable_size(p)), std::memory_order_relaxed);
    return p;
}
void operator delete(void* p) noexcept {
    if (p)
        g_Live.fetch_sub(static_cast<long long>(malloc_usable_size(p)), std::memory_order_relaxed);
    std::free(p);
}
void operator delete(void* p, size_t) noexcept {
    operator delete(p);
}

namespace {

using namespace qel::test::ipc;

constexpr size_t kBound = 1024 * 1024;

IPC::Packet announcing(uint32_t payloadSize) {
    IPC::Packet header;
    header.set_nature(IPC::Packet::REQUEST);
    header.set_id(5);
    header.set_payload_size(payloadSize);
    header.set_item_count(1);
    return header;
}

class DecoderAllocation : public IPCFixture {
protected:
    void SetUp() override {
        IPCFixture::SetUp();
        g_Largest = 0;
    }
};

TEST_F(DecoderAllocation, FourGigabytesAnnouncedAllocateNothingOfThatSize) {
    RecordingHandler handler;
    IPCDecoder decoder(&handler, nullptr);
    IPCEncoder valid(9, IPC::Packet::REQUEST, 1);
    valid.addString("still here");
    const std::string stream =
        rawFrame(announcing(0xFFFFFFFFU), std::string(64 * 1024, 'p')) + frameOf(valid);
    g_Largest = 0;
    feed(decoder, stream);
    EXPECT_LT(g_Largest.load(), 4096U);
    ASSERT_EQ(handler.dispatches.size(), 1U);
    EXPECT_EQ(handler.dispatches[0].packet.id(), 9U);
    EXPECT_EQ(decoderWarnings().size(), 1U);
}

TEST_F(DecoderAllocation, MemoryFollowsTheBytesThatArrived) {
    ASSERT_EQ(IPCDecoder(nullptr, nullptr).maxPayloadSize(), kBound);
    RecordingHandler handler;
    IPCDecoder decoder(&handler, nullptr);
    // The largest payload allowed, announced but sent only in part.
    const std::string header = rawFrame(announcing(kBound));
    const std::string piece(1000, 'q');
    g_Largest = 0;
    feed(decoder, header + piece);
    EXPECT_LT(g_Largest.load(), 4 * piece.size());

    // Sent in full, it is dispatched, and its buffer is not kept afterwards.
    const long long before = g_Live.load();
    for (size_t sent = piece.size(); sent < kBound; sent += piece.size())
        feed(decoder, piece.substr(0, std::min(piece.size(), kBound - sent)));
    ASSERT_EQ(handler.dispatches.size(), 1U);
    EXPECT_LE(g_Largest.load(), kBound);
    EXPECT_LT(g_Live.load() - before, 64 * 1024);
}

TEST_F(DecoderAllocation, ManyFramesLeaveNoGrowth) {
    RecordingHandler handler;
    IPCDecoder decoder(&handler, nullptr);
    IPCEncoder encoder(1, IPC::Packet::REQUEST, 1);
    encoder.addBytes(std::string(300 * 1024, 'b').data(), 300 * 1024);
    const std::string frame = frameOf(encoder);
    feed(decoder, frame);
    const long long before = g_Live.load();
    for (int i = 0; i < 50; ++i)
        feed(decoder, frame);
    // The recorder keeps a copy of each header; nothing of the payloads stays.
    EXPECT_LT(g_Live.load() - before, 50 * 1024);
    EXPECT_EQ(handler.dispatches.size(), 51U);
}

}  // namespace
