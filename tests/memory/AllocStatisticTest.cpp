// Counter records, their fill into a buffer, and the text form of a buffer.

#include <cstdint>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include <qel/base/memory/AllocStatistic.h>
#include <qel/base/memory/AllocStatisticLog.pb.h>
#include <qel/base/memory/AllocStatisticText.h>

namespace qel::base::memory {
namespace {

using NAllocStatisticLog::AllocStatisticBuffer;

// The pointer only decides whether a call counts: null leaves the counters alone, so neither 100
// shows up. The sizes come from the second argument, which is why the address of a local will do
// as a block: 40 + 24 = 64 bytes allocated, 40 freed.
TEST(AllocStatistic, NullPointersAreNotRecorded) {
    AllocStatistic record;
    record.recordAlloc(nullptr, 100);
    record.recordFree(nullptr, 100);
    int block = 0;
    record.recordAlloc(&block, 40);
    record.recordAlloc(&block, 24);
    record.recordFree(&block, 40);
    EXPECT_EQ(record.allocCount.load(), 2u);
    EXPECT_EQ(record.freeCount.load(), 1u);
    EXPECT_EQ(record.allocBytes.load(), 64u);
    EXPECT_EQ(record.freeBytes.load(), 40u);
}

TEST(AllocStatistic, FillWithoutAllocationsLeavesBufferButTakesSequence) {
    AllocStatistic record;
    AllocStatisticBuffer buffer;
    buffer.set_name("caller's");
    // A record without allocations makes fill() return false, yet the call still takes a number:
    // seq is 1 afterwards. Successive filled buffers can therefore show a gap in their sequence.
    EXPECT_FALSE(record.fill(buffer, "event"));
    EXPECT_EQ(buffer.SerializeAsString(), [] {
        AllocStatisticBuffer expected;
        expected.set_name("caller's");
        return expected.SerializeAsString();
    }());
    EXPECT_EQ(record.seq.load(), 1u);
}

TEST(AllocStatistic, FillWritesCountersActiveBytesAndInstance) {
    AllocStatistic record;
    int block = 0;
    // Byte sums beyond 32 bits.
    record.recordAlloc(&block, std::uint64_t{5} << 32);
    record.recordAlloc(&block, 16);
    record.recordFree(&block, std::uint64_t{3} << 32);

    AllocStatisticBuffer first;
    ASSERT_TRUE(record.fill(first, ""));
    EXPECT_EQ(first.seq(), 1u);
    EXPECT_EQ(first.alloc_count(), 2u);
    EXPECT_EQ(first.free_count(), 1u);
    EXPECT_EQ(first.alloc_bytes(), (std::uint64_t{5} << 32) + 16);
    EXPECT_EQ(first.free_bytes(), std::uint64_t{3} << 32);
    // Active bytes are allocated minus freed: (5 - 3) << 32, plus 16, or 8589934608. Sums cut to
    // 32 bits would give 16.
    EXPECT_EQ(first.active_bytes(), (std::uint64_t{2} << 32) + 16);
    EXPECT_EQ(first.instance(), reinterpret_cast<std::uintptr_t>(&record));
    EXPECT_FALSE(first.has_event());
    EXPECT_FALSE(first.has_name());

    AllocStatisticBuffer second;
    ASSERT_TRUE(record.fill(second, "after load"));
    // The sequence number lives in the record, not in the buffer, so a fresh buffer gets the next
    // one.
    EXPECT_EQ(second.seq(), 2u);
    EXPECT_EQ(second.event(), "after load");
}

TEST(AllocStatisticText, WritesSetFieldsInOrder) {
    struct Case {
        const char* what;
        AllocStatisticBuffer buffer;
        const char* text;
        bool wrote;
    };
    auto make = [](auto setter) {
        AllocStatisticBuffer buffer;
        setter(buffer);
        return buffer;
    };
    // The bool is the expected return value, and it does not mean that text was written: a buffer
    // with only a kind prints "Fragment; " and still gives false, while a single count or byte sum
    // gives true.
    const Case cases[] = {
        {"empty", AllocStatisticBuffer(), "", false},
        {"kind only", make([](auto& b) { b.set_kind(AllocStatisticBuffer::FRAGMENT); }),
         "Fragment; ", false},
        {"alloc count only", make([](auto& b) { b.set_alloc_count(3); }), "Alloc: #3; ", true},
        {"free bytes only", make([](auto& b) { b.set_free_bytes(96); }), "Free: 96 bytes; ", true},
        {"every field", make([](auto& b) {
             // The setters run in the reverse of the printed order, so the expected text shows the
             // writer's own order, not that of the calls.
             b.set_max_bytes(9000);
             b.set_event("load");
             b.set_quota_bytes(4096);
             b.set_active_bytes(100);
             b.set_free_bytes(28);
             b.set_free_count(1);
             b.set_alloc_bytes(128);
             b.set_alloc_count(2);
             b.set_seq(7);
             b.set_level(1);
             b.set_instance(4660);
             b.set_kind(AllocStatisticBuffer::ABSOLUTE);
             b.set_name("GlobalAlloc");
         }),
         "Name: GlobalAlloc; Absolute; Instance: 4660; Level: 1; Seq: 7; Alloc: #2, 128 bytes; "
         "Free: #1, 28 bytes; Active: 100 bytes; Quota: 4096 bytes; Event: load; Max: 9000 "
         "bytes; ",
         true},
    };
    for (const Case& c : cases) {
        std::ostringstream direct;
        EXPECT_EQ(writeAllocStatistic(direct, c.buffer), c.wrote) << c.what;
        EXPECT_EQ(direct.str(), c.text) << c.what;
        std::ostringstream streamed;
        streamed << c.buffer;
        EXPECT_EQ(streamed.str(), c.text) << c.what;
    }
}

// 0x78 is field number 15 shifted left by 3, with wire type 0. Parsing succeeds, the kind reads as
// unset, and both bytes are written out again, so an unknown kind survives a round trip.
TEST(AllocStatisticBuffer, UnknownKindIsKeptAsUnknownField) {
    // Field 15 (kind), varint 3: neither FRAGMENT nor ABSOLUTE.
    const std::string wire("\x78\x03", 2);
    AllocStatisticBuffer buffer;
    ASSERT_TRUE(buffer.ParseFromString(wire));
    EXPECT_FALSE(buffer.has_kind());
    EXPECT_EQ(buffer.SerializeAsString(), wire);
}

}  // namespace
}  // namespace qel::base::memory
