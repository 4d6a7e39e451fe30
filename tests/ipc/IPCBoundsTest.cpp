// What a peer can make a decoder accept: headers up to the encoder's limit and payloads up to
// the configured bound. Everything beyond is dropped with a limited warning, and the frame after
// it still arrives; a header that promises more items than its payload holds is no reason to
// drop a frame.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/make_shared.hpp>

#include <qel/base/config/Configuration.h>
#include <qel/base/config/ConfigurationImpl.h>

#include "support/IPCFixture.h"
#include "support/IPCTestSupport.h"

using namespace qel::test::ipc;

namespace {

// The frame every case ends with: it must survive whatever came before.
std::string validFrame() {
    // Id 99 differs from the ids 1 and 5 of the other headers built here, so finding it in a
    // dispatch proves that this frame got through and not a dropped one.
    IPCEncoder encoder(99, IPC::Packet::REQUEST, 1);
    encoder.addString("after");
    return frameOf(encoder);
}

// A header of exactly `size` serialized bytes.
std::string headerOfSize(size_t size) {
    // The label grows by one character until the whole header has the wanted size. A total can be
    // skipped: when a length prefix goes from one byte to two, as for a label of 128 characters,
    // the size jumps by two. Without a match the test fails and gets an empty string.
    IPC::Packet header;
    header.set_nature(IPC::Packet::REQUEST);
    header.set_id(1);
    header.set_item_count(1);
    // The one announced item is described, with no size, so the header is consistent although no
    // payload follows it.
    IPC::DataDescription* item = header.add_items();
    item->set_index(0);
    for (size_t label = 0; label < size; ++label) {
        item->set_label(std::string(label, 'a'));
        if (header.ByteSizeLong() == size)
            return header.SerializeAsString();
    }
    ADD_FAILURE() << "no header of " << size << " bytes";
    return "";
}

// The announced size is independent of the bytes a test sends after the header. One item without a
// description fits any payload of at least one byte, so a drop can only come from the size.
IPC::Packet announcing(uint32_t payloadSize) {
    IPC::Packet header;
    header.set_nature(IPC::Packet::REQUEST);
    header.set_id(5);
    header.set_payload_size(payloadSize);
    header.set_item_count(1);
    return header;
}

// A configuration of the chain holding one section "main" for the life of the scope.
class ScopedMainSection {
public:
    explicit ScopedMainSection(const std::string& body)
        : m_Configuration(boost::make_shared<qel::base::config::ConfigurationImpl>()) {
        m_Configuration->loadString("[main]\n" + body);
        // Registered only after loading, so a decoder made from here on finds the section
        // complete. The decoder reads its bound when it is made, so this object has to be declared
        // before it.
        qel::base::config::Configuration::setPointer(m_Configuration);
    }
    ~ScopedMainSection() { qel::base::config::Configuration::removePointer(m_Configuration); }

private:
    // Kept so that the destructor removes the same object the constructor registered, and the next
    // decoder does not see this section.
    boost::shared_ptr<qel::base::config::ConfigurationImpl> m_Configuration;
};

// The cases build a damaged frame, append validFrame() and hand both to expectDroppedThenValid,
// which checks that one warning is logged and that the decoder finds its way back to the next
// frame.
class Bounds : public IPCFixture {
protected:
    // Feeds the bytes whole and byte by byte; both must dispatch only the valid frame.
    void expectDroppedThenValid(const std::string& bytes, const std::string& warning) {
        // One byte per call makes the decoder carry its state across calls, also in the middle of
        // a length field or while it skips the rest of a dropped frame.
        for (const bool piecewise : {false, true}) {
            SCOPED_TRACE(piecewise ? "byte by byte" : "whole");
            // Both passes log to the same recorder, so without this the second would also see the
            // warning of the first.
            recorder->clear();
            RecordingHandler handler;
            IPCDecoder decoder(&handler, nullptr);
            if (piecewise) {
                for (const char c : bytes)
                    decoder.decode(&c, 1);
            } else {
                feed(decoder, bytes);
            }
            // A failed assertion leaves only this helper; the calling test goes on with its next
            // case.
            ASSERT_EQ(handler.dispatches.size(), 1U);
            EXPECT_EQ(handler.dispatches[0].packet.id(), 99U);
            // Comparing the whole list also fails on a second warning, for instance one for the
            // leftover bytes of the dropped frame.
            EXPECT_EQ(decoderWarnings(), std::vector<std::string>{warning});
        }
    }
};

}  // namespace

TEST_F(Bounds, HeaderOfTheEncodersLimitIsAcceptedAndOneByteMoreIsDropped) {
    {
        RecordingHandler handler;
        IPCDecoder decoder(&handler, nullptr);
        feed(decoder, rawFrameFromHeaderBytes(headerOfSize(1000)));
        ASSERT_EQ(handler.dispatches.size(), 1U);
        EXPECT_EQ(handler.dispatches[0].packet.ByteSizeLong(), 1000U);
    }
    expectDroppedThenValid(rawFrameFromHeaderBytes(headerOfSize(1001)) + validFrame(),
                           "Frame dropped: header of 1001 bytes, more than 1000");
}

TEST_F(Bounds, HeaderLengthFieldsBeyondTheLimitAreDropped) {
    struct Case {
        std::string field;
        std::string warning;
    };
    // The length is a varint, low seven bits first: E9 07 is 0x69 + 7 * 128 = 1001, and FF 7F is
    // 127 + 127 * 128 = 16383. In the last two cases the second byte still announces another, so
    // the field is refused unfinished and the warning has no length to name.
    const Case cases[] = {
        {"\xE9\x07", "Frame dropped: header of 1001 bytes, more than 1000"},
        {"\xFF\x7F", "Frame dropped: header of 16383 bytes, more than 1000"},
        {"\x80\x80\x01", "Frame dropped: header length field of more than 2 bytes"},
        {"\xFF\xFF\xFF\xFF\x0F", "Frame dropped: header length field of more than 2 bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.warning);
        // The announced header is not waited for. If it were, the 1001 bytes would swallow "junk"
        // and the valid frame.
        expectDroppedThenValid("[&" + c.field + "junk" + validFrame(), c.warning);
    }
}

TEST_F(Bounds, PayloadOfFourGigabytesIsDroppedRightAfterItsHeader) {
    // The payload is not waited for: the next frame follows the header at once.
    expectDroppedThenValid(rawFrame(announcing(0xFFFFFFFFU), std::string(100, 'p')) + validFrame(),
                           "Frame dropped: payload of 4294967295 bytes, more than 1048576");
}

TEST_F(Bounds, RepeatedDropsAreLoggedExponentiallyLessPerConnection) {
    RecordingHandler handler;
    IPCDecoder decoder(&handler, nullptr);
    std::string stream;
    // These frames consist of a header alone. Each is dropped at once, so the next one is found
    // directly behind it.
    for (int i = 0; i < 100; ++i)
        stream += rawFrame(announcing(0x7FFFFFFFU));
    feed(decoder, stream + validFrame());
    EXPECT_EQ(handler.dispatches.size(), 1U);
    // Drops 1, 2, 4, 8, 16, 32 and 64.
    EXPECT_EQ(decoderWarnings().size(), 7U);
    // Another connection's first drop is reported again.
    IPCDecoder other(&handler, nullptr);
    // The recorder was not cleared, so this one warning is added to the seven: the count of drops
    // belongs to the decoder, not to the process.
    feed(other, rawFrame(announcing(0x7FFFFFFFU)));
    EXPECT_EQ(decoderWarnings().size(), 8U);
}

TEST_F(Bounds, PayloadBoundComesFromTheMainSectionWhenTheDecoderIsMade) {
    const std::string sixteen = rawFrame(announcing(16), std::string(16, 'x'));
    const std::string seventeen = rawFrame(announcing(17), std::string(17, 'x'));
    // Made before the section exists, to show below that a later configuration does not change it.
    IPCDecoder before(nullptr, nullptr);
    {
        ScopedMainSection main("ipc_max_payload=16\n");
        RecordingHandler handler;
        IPCDecoder decoder(&handler, nullptr);
        EXPECT_EQ(decoder.maxPayloadSize(), 16U);
        // 16 bytes are exactly the bound and pass; 17 are dropped. The valid frame is the second
        // dispatch, so its own payload has to stay within 16 bytes too.
        feed(decoder, sixteen + seventeen + validFrame());
        ASSERT_EQ(handler.dispatches.size(), 2U);
        EXPECT_EQ(handler.dispatches[0].packet.payload_size(), 16U);
        EXPECT_EQ(decoderWarnings(),
                  std::vector<std::string>{"Frame dropped: payload of 17 bytes, more than 16"});
        // Read once: a decoder made earlier keeps its bound.
        EXPECT_EQ(before.maxPayloadSize(), 1048576U);
    }
    // Text, an empty value and zero all leave the default of 1024 * 1024 = 1048576 in force.
    for (const char* text : {"lots", "", "0"}) {
        ScopedMainSection main(std::string("ipc_max_payload=") + text + "\n");
        IPCDecoder decoder(nullptr, nullptr);
        EXPECT_EQ(decoder.maxPayloadSize(), 1048576U) << text;
    }
}

// A header may promise items its payload cannot hold: the frame still reaches its handler, as
// any other, and only the reads that run past the payload fail, so that a server can answer
// the request (REQUEST_FAILED) instead of leaving it unanswered.
TEST_F(Bounds, HeadersAnnouncingMoreThanTheirPayloadHoldsAreDispatchedAndTheirReadsFail) {
    struct Case {
        const char* what;
        uint32_t itemCount;
        std::vector<uint32_t> describedSizes;
        std::string payload;
        // The byte blocks the handler can read, in order, before a read fails.
        std::vector<std::string> readable;
    };
    const Case cases[] = {
        {"one item, no payload", 1, {}, "", {""}},
        {"a 5-byte item described, no payload", 1, {5}, "", {}},
        {"items without bytes", 1000, {}, "abc", {"abc", "", ""}},
        {"more descriptions than items", 1, {0, 0}, "abcd", {""}},
        {"sizes beyond the payload", 1, {10}, "abcd", {}},
        {"items and no payload", 4000000000U, {}, "", {"", "", ""}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        IPC::Packet header;
        header.set_nature(IPC::Packet::REQUEST);
        header.set_id(7);
        header.set_item_count(c.itemCount);
        if (!c.payload.empty())
            header.set_payload_size(static_cast<uint32_t>(c.payload.size()));
        uint32_t index = 0;
        for (const uint32_t size : c.describedSizes) {
            IPC::DataDescription* d = header.add_items();
            d->set_index(index++);
            d->set_size(size);
        }
        recorder->clear();
        RecordingHandler handler;
        std::vector<std::string> read;
        handler.onDispatch = [&](IPCDecoder& decoder) {
            if (decoder.packet().id() != 7)
                return;
            std::vector<char> bytes;
            // At most three reads: an unsized item on an exhausted payload reads as empty.
            while (read.size() < 3 && decoder.readBytes(bytes)) {
                read.emplace_back(bytes.begin(), bytes.end());
                bytes.clear();
            }
        };
        IPCDecoder decoder(&handler, nullptr);
        feed(decoder, rawFrame(header, c.payload) + validFrame());
        ASSERT_EQ(handler.dispatches.size(), 2U);
        EXPECT_EQ(handler.dispatches[0].packet.item_count(), c.itemCount);
        EXPECT_EQ(handler.dispatches[1].packet.id(), 99U);
        EXPECT_EQ(read, c.readable);
        EXPECT_TRUE(decoderWarnings().empty());
    }
}
