// Memory of the IPC classes against what peers and messages ask for: what the decoder allocates
// follows the bytes that arrived, whatever a header announces, and a finished large frame gives
// its memory back; an encoder that cannot get memory for a message says so. The test program
// replaces operator new, so it runs on its own.
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include <gtest/gtest.h>

#include <google/protobuf/message_lite.h>

#include "support/IPCFixture.h"
#include "support/IPCTestSupport.h"

namespace {
std::atomic<size_t> g_Largest{0};
std::atomic<long long> g_Live{0};
// Larger requests fail, as they would on a device without that much memory.
constexpr size_t kAvailable = size_t{1} << 30;

void* allocate(size_t size) {
    size_t largest = g_Largest.load(std::memory_order_relaxed);
    while (size > largest && !g_Largest.compare_exchange_weak(largest, size)) {
    }
    void* p = size <= kAvailable ? std::malloc(size ? size : 1) : nullptr;
    if (!p)
        throw std::bad_alloc();
    g_Live.fetch_add(static_cast<long long>(malloc_usable_size(p)), std::memory_order_relaxed);
    return p;
}

void release(void* p) noexcept {
    if (p)
        g_Live.fetch_sub(static_cast<long long>(malloc_usable_size(p)), std::memory_order_relaxed);
    std::free(p);
}
}  // namespace

void* operator new(size_t size) {
    return allocate(size);
}
void* operator new[](size_t size) {
    return allocate(size);
}
void* operator new[](size_t size, const std::nothrow_t&) noexcept {
    try {
        return allocate(size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
void operator delete(void* p) noexcept {
    release(p);
}
void operator delete(void* p, size_t) noexcept {
    release(p);
}
void operator delete[](void* p) noexcept {
    release(p);
}
void operator delete[](void* p, size_t) noexcept {
    release(p);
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

class IPCMemory : public IPCFixture {
protected:
    void SetUp() override {
        IPCFixture::SetUp();
        g_Largest = 0;
    }
};

TEST_F(IPCMemory, FourGigabytesAnnouncedAllocateNothingOfThatSize) {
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

// Found by the fuzzer: an item description claiming more bytes than its header holds, with a
// string claiming 100 MB inside, made the header's parser reserve 50 MB.
TEST_F(IPCMemory, DescriptionLongerThanItsHeaderReservesNothing) {
    RecordingHandler handler;
    IPCDecoder decoder(&handler, nullptr);
    const std::string header = std::string("\x08\x01\x10\x05", 4) + "\x32" + varint(0x7FFFFF00U) +
                               "\x32" + varint(100000000U) + "abc";
    IPCEncoder valid(9, IPC::Packet::REQUEST, 1);
    g_Largest = 0;
    feed(decoder, rawFrameFromHeaderBytes(header) + frameOf(valid));
    EXPECT_LT(g_Largest.load(), 4096U);
    // The fields before the description arrive as a header that failed to parse.
    ASSERT_EQ(handler.dispatches.size(), 2U);
    EXPECT_EQ(handler.dispatches[0].packet.id(), 5U);
    EXPECT_EQ(handler.dispatches[0].packet.items_size(), 0);
    EXPECT_EQ(handler.dispatches[1].packet.id(), 9U);
}

// The same for a message item: an event of an interface description claims 2 GB, its name
// 100 MB.
TEST_F(IPCMemory, MessageItemClaimingMoreThanItHoldsReservesNothing) {
    const std::string inner = "\x0A" + varint(100000000U) + "abc";
    const std::string hostile = "\x22" + varint(0x7FFFFF00U) + inner;
    IPC::InterfaceDescription sound;
    sound.add_events()->set_name("Tick");
    IPCEncoder encoder(1, IPC::Packet::RESPONSE, 1);
    encoder.addBytes(hostile.data(), hostile.size());
    encoder.addMessage(sound);
    RecordingHandler handler;
    std::vector<bool> results;
    std::string name;
    handler.onDispatch = [&](IPCDecoder& d) {
        IPC::InterfaceDescription message;
        results.push_back(d.readMessage(message));
        results.push_back(d.readMessage(message));
        name = message.events_size() == 1 ? message.events(0).name() : "";
    };
    IPCDecoder decoder(nullptr, &handler);
    const std::string frame = frameOf(encoder);
    g_Largest = 0;
    feed(decoder, frame);
    EXPECT_LT(g_Largest.load(), 4096U);
    // The byte block is read as a message (no type codes): it fails; the sound one parses.
    EXPECT_EQ(results, (std::vector<bool>{false, true}));
    EXPECT_EQ(name, "Tick");
}

TEST_F(IPCMemory, MemoryFollowsTheBytesThatArrived) {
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

TEST_F(IPCMemory, ManyFramesLeaveNoGrowth) {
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

// A message of 2 GiB, by its own account.
class HugeMessage : public google::protobuf::MessageLite {
public:
    std::string GetTypeName() const override { return "qel.test.Huge"; }
    MessageLite* New(google::protobuf::Arena*) const override { return new HugeMessage; }
    void Clear() override {}
    bool IsInitialized() const override { return true; }
    void CheckTypeAndMergeFrom(const MessageLite&) override {}
    size_t ByteSizeLong() const override { return size_t{1} << 31; }
    int GetCachedSize() const override { return 0; }
    uint8_t* _InternalSerialize(uint8_t* target,
                                google::protobuf::io::EpsCopyOutputStream*) const override {
        return target;
    }
    const char* _InternalParse(const char* ptr,
                               google::protobuf::internal::ParseContext*) override {
        return ptr;
    }
};

TEST_F(IPCMemory, EncoderWithoutMemoryForAMessageRefusesToEncode) {
    IPCEncoder encoder(1, IPC::Packet::RESPONSE, 1);
    encoder.addMessage(HugeMessage());
    std::vector<char> out;
    EXPECT_FALSE(encoder.encode(out));
    EXPECT_TRUE(out.empty());
    EXPECT_EQ(encoderErrors(),
              (std::vector<std::string>{"Buffer to small, need 2147483648, but can't allocate",
                                        "Can't create because of encoding issues"}));
    EXPECT_EQ(encoder.packet().item_count(), 0U);
}

}  // namespace
