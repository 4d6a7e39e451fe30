// Payload items: every kind written and read back, described as this encoder describes them,
// described fully by a foreign writer, or not described at all; and the reads that must fail.
#include <gtest/gtest.h>

#include <stdint.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "support/IPCFixture.h"
#include "support/IPCTestSupport.h"

using namespace qel::test::ipc;

namespace {

// Everything the readers produce, in the order the sample writes it.
struct Values {
    // The start values differ from the expected ones wherever they can, so a reader that returns
    // true without writing its output is noticed: emptyText starts as "untouched", no as true and
    // zero as 1. For emptyBytes and emptyArray the expected result equals the start value, so for
    // these two only the read's success and the position of the reads after them tell anything.
    bool ok = false;
    IPC::DataDescription message;
    std::string text;
    std::string emptyText = "untouched";
    std::vector<char> bytes;
    std::vector<char> emptyBytes;
    char character = 0;
    bool yes = false;
    bool no = true;
    int32_t minusOne = 0;
    int32_t lowest = 0;
    int32_t highest = 0;
    uint32_t biggest = 0;
    uint32_t zero = 1;
    uint64_t wide = 0;
    std::vector<uint32_t> array;
    std::vector<uint32_t> emptyArray;
    std::vector<char> tail;
};

// One payload item of the sample: how an encoder adds it, and the type code a foreign writer
// states for it. The encoder sends no type codes itself, so type matters only where a test builds
// the descriptions by hand.
struct ItemSpec {
    std::function<void(IPCEncoder&)> add;
    IPC::DataDescription_Type type;
    bool isArray;
};

// The order here is a contract with readSample: 17 items, read back by 17 reads in the same
// sequence. A new item needs a matching read there, an expectation in expectSample and, if the
// encoder describes it, a higher items_size in the first round trip test.
std::vector<ItemSpec> sampleItems() {
    using D = IPC::DataDescription;
    // The lambda below captures this message by copy, because the returned specs outlive the local
    // variable.
    IPC::DataDescription message;
    message.set_index(5);
    message.set_label("inner");
    return {
        {[message](IPCEncoder& e) { e.addMessage(message); }, D::TYPE_MESSAGE, false},
        {[](IPCEncoder& e) { e.addString(std::string("text")); }, D::TYPE_STRING, false},
        {[](IPCEncoder& e) { e.addString(static_cast<const char*>(nullptr)); }, D::TYPE_STRING,
         false},
        {[](IPCEncoder& e) { e.addBytes("\0\x01\x02", 3); }, D::TYPE_BYTES, false},
        {[](IPCEncoder& e) { e.addBytes(nullptr, 0); }, D::TYPE_BYTES, false},
        {[](IPCEncoder& e) { e.addChar('c'); }, D::TYPE_BYTES, false},
        {[](IPCEncoder& e) { e.addChar(7); }, D::TYPE_BYTES, false},
        {[](IPCEncoder& e) { e.addChar(0); }, D::TYPE_BYTES, false},
        {[](IPCEncoder& e) { e.addInt32(-1); }, D::TYPE_INT32, false},
        {[](IPCEncoder& e) { e.addInt32(std::numeric_limits<int32_t>::min()); }, D::TYPE_INT32,
         false},
        {[](IPCEncoder& e) { e.addInt32(std::numeric_limits<int32_t>::max()); }, D::TYPE_INT32,
         false},
        {[](IPCEncoder& e) { e.addUInt32(std::numeric_limits<uint32_t>::max()); }, D::TYPE_UINT32,
         false},
        {[](IPCEncoder& e) { e.addUInt32(0); }, D::TYPE_UINT32, false},
        {[](IPCEncoder& e) { e.add64(0x0102030405060708ULL); }, D::TYPE_64, false},
        {[](IPCEncoder& e) {
             // The values take one, two and five bytes as varints, so an element's position cannot
             // be computed from its number; the reader has to decode its way through.
             e.addUInt32Array({1, 300, 0xFFFFFFFFU});
         },
         D::TYPE_UINT32, true},
        {[](IPCEncoder& e) { e.addUInt32Array({}); }, D::TYPE_UINT32, true},
        {[](IPCEncoder& e) { e.addBytes("tail", 4); }, D::TYPE_BYTES, false},
    };
}

// The reads are chained with &&, so the first failure stops the rest and later fields keep their
// start values. When expectSample reports many mismatches, the first one in reading order is the
// one to look at. The two bools read items written by addChar: 7 must come back as true and 0 as
// false, so any value but zero in that byte is not required to be 1.
Values readSample(IPCDecoder& d) {
    Values v;
    v.ok = d.readMessage(v.message) && d.readString(v.text) && d.readString(v.emptyText) &&
           d.readBytes(v.bytes) && d.readBytes(v.emptyBytes) && d.readChar(v.character) &&
           d.readBool(v.yes) && d.readBool(v.no) && d.readInt32(v.minusOne) &&
           d.readInt32(v.lowest) && d.readInt32(v.highest) && d.readUInt32(v.biggest) &&
           d.readUInt32(v.zero) && d.read64(v.wide) && d.readUInt32Array(v.array) &&
           d.readUInt32Array(v.emptyArray) && d.readBytes(v.tail);
    return v;
}

// EXPECT rather than ASSERT, so that one run shows every field that came back wrong.
void expectSample(const Values& v) {
    EXPECT_TRUE(v.ok);
    EXPECT_EQ(v.message.index(), 5U);
    EXPECT_EQ(v.message.label(), "inner");
    EXPECT_EQ(v.text, "text");
    EXPECT_EQ(v.emptyText, "");
    // The block starts with a zero byte, which shows that its length comes from the item and not
    // from a terminator.
    EXPECT_EQ(v.bytes, (std::vector<char>{0, 1, 2}));
    EXPECT_TRUE(v.emptyBytes.empty());
    EXPECT_EQ(v.character, 'c');
    EXPECT_TRUE(v.yes);
    EXPECT_FALSE(v.no);
    EXPECT_EQ(v.minusOne, -1);
    EXPECT_EQ(v.lowest, std::numeric_limits<int32_t>::min());
    EXPECT_EQ(v.highest, std::numeric_limits<int32_t>::max());
    EXPECT_EQ(v.biggest, std::numeric_limits<uint32_t>::max());
    EXPECT_EQ(v.zero, 0U);
    EXPECT_EQ(v.wide, 0x0102030405060708ULL);
    EXPECT_EQ(v.array, (std::vector<uint32_t>{1, 300, 0xFFFFFFFFU}));
    EXPECT_TRUE(v.emptyArray.empty());
    EXPECT_EQ(std::string(v.tail.begin(), v.tail.end()), "tail");
}

// Splits a frame into its header and payload.
void splitFrame(const std::string& frame, IPC::Packet& header, std::string& payload) {
    // The header length stands behind the first two bytes as a varint: seven bits per byte, lowest
    // group first, the high bit set while more bytes follow. The bytes AC 02 give 0x2C + (2 << 7)
    // = 44 + 256 = 300. The frame has to be complete, since the loop ends only at a byte without
    // the high bit.
    size_t length = 0;
    size_t at = 2;
    for (int shift = 0;; shift += 7) {
        const uint8_t byte = static_cast<uint8_t>(frame[at++]);
        length |= static_cast<size_t>(byte & 0x7F) << shift;
        if ((byte & 0x80) == 0)
            break;
    }
    // A failed ASSERT leaves this function only, not the calling test; the payload then stays as
    // the caller passed it. What follows the header is taken as payload up to the end of the
    // string, so the input must hold a single frame.
    ASSERT_TRUE(header.ParseFromString(frame.substr(at, length)));
    payload = frame.substr(at + length);
}

// Decodes the frame and runs `read` inside the handler's call.
void withPacket(const std::string& frame, const std::function<void(IPCDecoder&)>& read) {
    // The same handler is given for both roles of the decoder, so a frame reaches it whatever its
    // nature. The count checked at the end matters: if the frame were dropped, `read` would not
    // run, its expectations would not either, and the test would pass without having tested
    // anything.
    RecordingHandler handler;
    handler.onDispatch = read;
    IPCDecoder decoder(&handler, &handler);
    feed(decoder, frame);
    ASSERT_EQ(handler.dispatches.size(), 1U);
}

// A request with the given descriptions and payload, announcing item_count items.
std::string requestFrame(uint32_t itemCount, const std::vector<IPC::DataDescription>& items,
                         const std::string& payload) {
    // The item count is independent of the number of descriptions, so a test can announce items it
    // does not describe. An empty payload leaves payload_size unset instead of writing 0.
    IPC::Packet header;
    header.set_nature(IPC::Packet::REQUEST);
    header.set_item_count(itemCount);
    if (!payload.empty())
        header.set_payload_size(static_cast<uint32_t>(payload.size()));
    for (const IPC::DataDescription& item : items)
        *header.add_items() = item;
    return rawFrame(header, payload);
}

// A negative argument leaves its field unset, which is not the same as 0: a size of 0 is sent and
// describes an empty item. The 64-bit parameters keep room for that marker beside the whole
// uint32_t range, such as the count of 4000000000 used below.
IPC::DataDescription described(uint32_t index, int type, int64_t size = -1, int64_t count = -1) {
    IPC::DataDescription d;
    d.set_index(index);
    if (type >= 0)
        d.set_type(static_cast<IPC::DataDescription_Type>(type));
    if (size >= 0)
        d.set_size(static_cast<uint32_t>(size));
    if (count >= 0)
        d.set_count(static_cast<uint32_t>(count));
    return d;
}

class Items : public IPCFixture {};

}  // namespace

// The header is taken apart just to check how the encoder describes the items; the decoder then
// gets the untouched frame. All 17 items are counted, but only six are described: the message, the
// three byte blocks and the two arrays. The other readers have to find the end of their item from
// its bytes.
TEST_F(Items, EveryKindRoundTripsAsTheEncoderDescribesIt) {
    IPCEncoder encoder(1, IPC::Packet::REQUEST, 1);
    for (const ItemSpec& item : sampleItems())
        item.add(encoder);
    const std::string frame = frameOf(encoder);
    IPC::Packet header;
    std::string payload;
    splitFrame(frame, header, payload);
    EXPECT_EQ(header.item_count(), sampleItems().size());
    // Messages, byte blocks and arrays only, and no type codes.
    ASSERT_EQ(header.items_size(), 6);
    // With no type code sent, the readers have to accept an item whose description names no type.
    for (const IPC::DataDescription& d : header.items())
        EXPECT_FALSE(d.has_type());
    withPacket(frame, [](IPCDecoder& d) { expectSample(readSample(d)); });
}

// Each item is encoded twice: into `whole`, whose payload is the one sent, and into `alone`, whose
// payload length is that item's size. The descriptions are numbered from 0 in the order of the
// payload, and the frame is rebuilt around them. The expected values are the same as in the test
// before, so stating type and size must not change what is read.
TEST_F(Items, EveryKindRoundTripsWhenAForeignWriterDescribesAllOfThem) {
    const std::vector<ItemSpec> items = sampleItems();
    IPCEncoder whole(1, IPC::Packet::REQUEST, 1);
    std::vector<IPC::DataDescription> descriptions;
    for (size_t i = 0; i < items.size(); ++i) {
        items[i].add(whole);
        // The item's own size, measured in a frame of its own.
        IPCEncoder alone(1, IPC::Packet::REQUEST);
        items[i].add(alone);
        IPC::Packet header;
        std::string payload;
        splitFrame(frameOf(alone), header, payload);
        const uint32_t count = header.items_size() ? header.items(0).count() : 0;
        descriptions.push_back(described(static_cast<uint32_t>(i), items[i].type,
                                         static_cast<int64_t>(payload.size()),
                                         items[i].isArray ? count : -1));
    }
    IPC::Packet header;
    std::string payload;
    splitFrame(frameOf(whole), header, payload);
    withPacket(requestFrame(header.item_count(), descriptions, payload),
               [](IPCDecoder& d) { expectSample(readSample(d)); });
}

// The encoder's payload is sent under a header without descriptions. The byte block has to come
// last, because nothing marks its end, and the array holds a single element, because no count is
// given: the reader is expected to take 42 and leave "rest" to the next read.
TEST_F(Items, UndescribedItemsDelimitThemselvesAndTheLastTakesTheRest) {
    IPCEncoder encoder(1, IPC::Packet::REQUEST, 1);
    encoder.addString("a");
    encoder.addChar('z');
    encoder.addInt32(-300);
    encoder.addUInt32(70000);
    encoder.add64(9);
    encoder.addUInt32Array({42});
    encoder.addBytes("rest", 4);
    IPC::Packet header;
    std::string payload;
    splitFrame(frameOf(encoder), header, payload);
    withPacket(requestFrame(header.item_count(), {}, payload), [](IPCDecoder& d) {
        std::string text;
        char c = 0;
        int32_t i = 0;
        uint32_t u = 0;
        uint64_t w = 0;
        std::vector<uint32_t> array;
        std::vector<char> rest;
        EXPECT_TRUE(d.readString(text) && d.readChar(c) && d.readInt32(i) && d.readUInt32(u) &&
                    d.read64(w) && d.readUInt32Array(array) && d.readBytes(rest));
        EXPECT_EQ(text, "a");
        EXPECT_EQ(c, 'z');
        EXPECT_EQ(i, -300);
        EXPECT_EQ(u, 70000U);
        EXPECT_EQ(w, 9U);
        EXPECT_EQ(array, std::vector<uint32_t>{42});
        EXPECT_EQ(std::string(rest.begin(), rest.end()), "rest");
    });
    // An undescribed message takes the rest of the payload as well.
    IPC::DataDescription inner;
    // The string literal in the frame below needs its explicit length of 2, or its NUL would be
    // lost and the string item would run on into the message.
    inner.set_label("whole");
    withPacket(requestFrame(2, {}, std::string("x\0", 2) + inner.SerializeAsString()),
               [](IPCDecoder& d) {
                   std::string text;
                   IPC::DataDescription m;
                   EXPECT_TRUE(d.readString(text) && d.readMessage(m));
                   EXPECT_EQ(m.label(), "whole");
               });
}

TEST_F(Items, ReaderFailsOnAnotherTypeCodeAndLeavesItsOutput) {
    using D = IPC::DataDescription;
    // Each `read` returns true if something went wrong, either because the reader succeeded or
    // because it changed its output. That is why the loop expects false, and why the outputs start
    // with recognisable values.
    struct Case {
        const char* reader;
        int wrongType;
        std::function<bool(IPCDecoder&)> read;
    };
    const Case cases[] = {
        {"message", D::TYPE_BYTES,
         [](IPCDecoder& d) {
             D m;
             m.set_index(3);
             return d.readMessage(m) || m.index() != 3;
         }},
        {"string", D::TYPE_BYTES,
         [](IPCDecoder& d) {
             std::string s = "kept";
             return d.readString(s) || s != "kept";
         }},
        {"bytes", D::TYPE_STRING,
         [](IPCDecoder& d) {
             std::vector<char> b{'k'};
             return d.readBytes(b) || b.size() != 1;
         }},
        {"bool", D::TYPE_UINT32,
         [](IPCDecoder& d) {
             bool b = false;
             return d.readBool(b) || b;
         }},
        {"char", D::TYPE_MESSAGE,
         [](IPCDecoder& d) {
             char c = 'k';
             return d.readChar(c) || c != 'k';
         }},
        {"int32", D::TYPE_UINT32,
         [](IPCDecoder& d) {
             int32_t v = 5;
             return d.readInt32(v) || v != 5;
         }},
        {"uint32", D::TYPE_INT32,
         [](IPCDecoder& d) {
             uint32_t v = 5;
             return d.readUInt32(v) || v != 5;
         }},
        {"64", D::TYPE_UINT32,
         [](IPCDecoder& d) {
             uint64_t v = 5;
             return d.read64(v) || v != 5;
         }},
        {"array", D::TYPE_64,
         [](IPCDecoder& d) {
             std::vector<uint32_t> v;
             return d.readUInt32Array(v) || !v.empty();
         }},
    };
    // Nine bytes, eight ones and a NUL: a terminated string, a varint of one byte and the eight
    // bytes of a 64-bit value are all present, so these readers have no lack of bytes to fail on.
    // The length is explicit to keep the final NUL.
    const std::string payload("\x01\x01\x01\x01\x01\x01\x01\x01\0", 9);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reader);
        withPacket(requestFrame(1, {described(0, c.wrongType, 9)}, payload),
                   [&c](IPCDecoder& d) { EXPECT_FALSE(c.read(d)); });
    }
}

TEST_F(Items, ReadsPastTheAnnouncedItemsOrTheirBytesFail) {
    // item_count 1 although more bytes follow.
    withPacket(requestFrame(1, {}, "\x01\x02"), [](IPCDecoder& d) {
        // The byte 02 would decode well as a second value, so the second read can fail only
        // because of the item count. 99 shows that the failed read left its output alone.
        uint32_t v = 0;
        EXPECT_TRUE(d.readUInt32(v));
        EXPECT_EQ(v, 1U);
        v = 99;
        EXPECT_FALSE(d.readUInt32(v));
        EXPECT_EQ(v, 99U);
    });
    // A size that reaches past the bytes left after the items before it.
    withPacket(requestFrame(2, {described(1, -1, 4)}, std::string("ab\0xy", 5)), [](IPCDecoder& d) {
        // The description belongs to item 1; item 0 is undescribed and ends at its NUL. The stated
        // size of 4 is below the payload's 5 bytes, but "ab" with its NUL uses 3 and leaves 2, so
        // the size has to be checked against the remainder.
        std::string s;
        std::vector<char> b;
        EXPECT_TRUE(d.readString(s));
        EXPECT_FALSE(d.readBytes(b));
        EXPECT_TRUE(b.empty());
    });
    struct Case {
        const char* what;
        uint32_t itemCount;
        std::string payload;
        std::vector<IPC::DataDescription> items;
        std::function<bool(IPCDecoder&)> read;
    };
    const Case cases[] = {
        {"varint without end",
         1,
         std::string(11, '\xFF'),
         {},
         [](IPCDecoder& d) {
             // Each FF byte says that another one follows, and a varint of 64 bits has at most ten
             // bytes; the eleven here hold no end.
             uint32_t v;
             return d.readUInt32(v);
         }},
        {"varint cut by the payload",
         1,
         "\x80",
         {},
         [](IPCDecoder& d) {
             // The high bit of 80 announces a byte that the payload does not have.
             int32_t v;
             return d.readInt32(v);
         }},
        {"varint cut by its size",
         1,
         "\x80\x01",
         {described(0, -1, 1)},
         [](IPCDecoder& d) {
             // The two bytes together would be 128, but the size of 1 leaves the reader just the
             // first, so it must not look past its item even where the payload goes on.
             uint32_t v;
             return d.readUInt32(v);
         }},
        {"string without NUL",
         1,
         "abc",
         {},
         [](IPCDecoder& d) {
             std::string s;
             return d.readString(s);
         }},
        {"string cut by its size",
         1,
         std::string("abc\0", 4),
         {described(0, -1, 3)},
         [](IPCDecoder& d) {
             // The NUL is the fourth byte and the item ends after the third; finding it would mean
             // reading beyond the item.
             std::string s;
             return d.readString(s);
         }},
        {"64-bit value of 7 bytes",
         1,
         "1234567",
         {},
         [](IPCDecoder& d) {
             uint64_t v;
             return d.read64(v);
         }},
        {"char after the end",
         2,
         std::string("\0", 1),
         {described(0, -1, 1)},
         [](IPCDecoder& d) {
             // The block uses up the payload while a second item is still announced, so the char
             // fails for lack of bytes and not because of the count. A failed first read returns
             // true, so it cannot pass for the expected failure.
             std::vector<char> skipped;
             char c;
             return !d.readBytes(skipped) || d.readChar(c);
         }},
        {"message that does not parse",
         1,
         "\xFF\xFF",
         {described(0, -1, 2)},
         [](IPCDecoder& d) {
             // FF FF is a field tag that does not end, which protobuf refuses to parse.
             IPC::DataDescription m;
             return d.readMessage(m);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        withPacket(requestFrame(c.itemCount, c.items, c.payload),
                   [&c](IPCDecoder& d) { EXPECT_FALSE(c.read(d)); });
    }
}

TEST_F(Items, ArrayKeepsWhatItReadBeforeFailing) {
    // Three elements announced, two complete ones present; a huge count reserves nothing huge.
    for (const uint32_t count : {3U, 4000000000U}) {
        // After 01 and 02 the byte 80 starts a varint that is cut off, so the third element fails
        // under either count.
        withPacket(requestFrame(1, {described(0, -1, -1, count)}, "\x01\x02\x80"),
                   [](IPCDecoder& d) {
                       // The 9 already in the vector must survive: elements are appended, neither
                       // replacing the content nor being taken back when a later one fails.
                       std::vector<uint32_t> v{9};
                       EXPECT_FALSE(d.readUInt32Array(v));
                       EXPECT_EQ(v, (std::vector<uint32_t>{9, 1, 2}));
                   });
    }
}

TEST_F(Items, EmptyMessageItemLeavesTheMessageAlone) {
    // The first item has a size of 0, sent explicitly, and the message read succeeds without
    // clearing the label set before. It takes no bytes, so the string read that follows starts at
    // the first byte of the payload.
    withPacket(requestFrame(2, {described(0, -1, 0)}, std::string("s\0", 2)), [](IPCDecoder& d) {
        IPC::DataDescription m;
        m.set_label("kept");
        std::string s;
        EXPECT_TRUE(d.readMessage(m));
        EXPECT_EQ(m.label(), "kept");
        EXPECT_TRUE(d.readString(s));
        EXPECT_EQ(s, "s");
    });
}

TEST_F(Items, SizedItemThatFailsToDecodeIsPassedOver) {
    withPacket(requestFrame(2, {described(0, -1, 3)}, "abc\x07"), [](IPCDecoder& d) {
        std::string s;
        uint32_t v = 0;
        EXPECT_FALSE(d.readString(s));  // no NUL within its three bytes
        // The second value lies behind the three bytes of the failed item. Had the failed read
        // left the position at its start, this one would return 97, the code of 'a', instead of 7.
        EXPECT_TRUE(d.readUInt32(v));
        EXPECT_EQ(v, 7U);
    });
}
