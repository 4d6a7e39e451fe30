// Frames on the wire: what the encoder writes, and how the decoder cuts a byte stream into
// packets whatever pieces it arrives in.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <qel/base/ipc/EventDescription.h>
#include <qel/base/ipc/RequestDescription.h>

#include "support/IPCFixture.h"
#include "support/IPCTestSupport.h"

using namespace qel::test::ipc;
using qel::base::ipc::RequestDescription;

namespace {

// The sample tests share one round trip: sampleFrame encodes three items, readSample installs a
// handler that reads them back during the dispatch, and expectSample checks the result. The types
// and order of the reads have to match those of the adds.
class Frames : public IPCFixture {
protected:
    // A request with items in header and payload, and what its handler reads back.
    struct Read {
        uint32_t id = 0;
        std::string text;
        std::vector<char> bytes;
        uint32_t number = 0;
        bool ok = false;
    };

    static std::string sampleFrame() {
        IPCEncoder encoder(7, IPC::Packet::REQUEST, 3);
        encoder.addString("split");
        encoder.addBytes("payload", 7);
        encoder.addUInt32(300);
        return frameOf(encoder);
    }

    void readSample(RecordingHandler& handler, std::vector<Read>& reads) {
        // The handler keeps a reference to the vector, so the vector has to outlive the feeding.
        // The values are copied out here, while the packet is the decoder's current one.
        handler.onDispatch = [&reads](IPCDecoder& d) {
            Read r;
            r.id = d.packet().id();
            // The chain stops at the first read that fails, which leaves the later fields at their
            // defaults and ok false.
            r.ok = d.readString(r.text) && d.readBytes(r.bytes) && d.readUInt32(r.number);
            reads.push_back(r);
        };
    }

    // Exactly one entry also rules out a frame that is dispatched twice. The assertion protects
    // the accesses to reads[0], but returns only from this helper.
    static void expectSample(const std::vector<Read>& reads) {
        ASSERT_EQ(reads.size(), 1U);
        EXPECT_TRUE(reads[0].ok);
        EXPECT_EQ(reads[0].id, 7U);
        EXPECT_EQ(reads[0].text, "split");
        EXPECT_EQ(std::string(reads[0].bytes.begin(), reads[0].bytes.end()), "payload");
        EXPECT_EQ(reads[0].number, 300U);
    }
};

}  // namespace

TEST_F(Frames, FrameSplitAtAnyTwoPositionsDecodesToTheSameSingleDispatch) {
    const std::string frame = sampleFrame();
    for (size_t i = 0; i <= frame.size(); ++i) {
        // Starting j at i includes empty pieces: i = 0 makes the first one empty, j = i the middle
        // one and j = frame.size() the last one. So calls with no bytes are covered as well,
        // before, inside and after the frame.
        for (size_t j = i; j <= frame.size(); ++j) {
            SCOPED_TRACE("split at " + std::to_string(i) + " and " + std::to_string(j));
            // Handler, results and decoder are new for each pair of positions, so no state is
            // carried from one split to the next.
            RecordingHandler handler;
            std::vector<Read> reads;
            readSample(handler, reads);
            IPCDecoder decoder(&handler, nullptr);
            feed(decoder, frame.substr(0, i));
            feed(decoder, frame.substr(i, j - i));
            feed(decoder, frame.substr(j));
            expectSample(reads);
            // A failed assertion in expectSample does not end this loop. Without the return, one
            // fault would be reported again for a great many splits.
            if (testing::Test::HasFailure())
                return;
        }
    }
}

TEST_F(Frames, FrameFedByteByByteDecodesOnce) {
    const std::string frame = sampleFrame();
    RecordingHandler handler;
    std::vector<Read> reads;
    readSample(handler, reads);
    IPCDecoder decoder(&handler, nullptr);
    // This cuts at every position at once, inside the marker, the header and each item, where the
    // test above makes two cuts at a time.
    for (const char c : frame)
        decoder.decode(&c, 1);
    expectSample(reads);
}

TEST_F(Frames, SeveralFramesInOneCallDispatchInOrderToTheirSlots) {
    struct Case {
        IPC::Packet_Nature nature;
        const char* slot;
    };
    // Requests and attaches go to the first handler of the decoder, the other natures to the
    // second. The order here is the order on the wire and the one expected of the dispatches.
    const Case cases[] = {
        {IPC::Packet::REQUEST, "onRequest"},
        {IPC::Packet::REQUEST_FAILED, "onRequestFailed"},
        {IPC::Packet::RESPONSE, "onResponse"},
        {IPC::Packet::EVENT, "onEvent"},
        {IPC::Packet::ATTACH, "onAttach"},
        {IPC::Packet::ATTACHED, "onAttached"},
        {IPC::Packet::ATTACH_ERROR, "onAttachError"},
    };
    std::string stream;
    // Ids count up from 100, so entry i has to carry 100 + i. This ties each dispatch to its own
    // frame and not just to its nature.
    uint32_t id = 100;
    for (const Case& c : cases) {
        IPCEncoder encoder(id++, c.nature, 9);
        encoder.addChar('x');
        stream += frameOf(encoder);
    }
    RecordingHandler handler;
    // One recorder serves both ends, so all seven dispatches land in a single list and their order
    // can be compared.
    IPCDecoder decoder(&handler, &handler);
    feed(decoder, stream);
    // The counts have to agree before the loop uses one index for both lists.
    ASSERT_EQ(handler.dispatches.size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(handler.dispatches[i].slot, cases[i].slot);
        EXPECT_EQ(handler.dispatches[i].packet.id(), 100 + i);
        EXPECT_EQ(handler.dispatches[i].packet.sequence(), 9U);
    }
    EXPECT_TRUE(decoderErrors().empty());
}

TEST_F(Frames, NaturesOfTheOtherEndAreIgnoredWithoutHandler) {
    std::string stream;
    for (const auto nature :
         {IPC::Packet::REQUEST, IPC::Packet::EVENT, IPC::Packet::ATTACH, IPC::Packet::RESPONSE}) {
        IPCEncoder encoder(1, nature);
        stream += frameOf(encoder);
    }
    RecordingHandler server;
    RecordingHandler client;
    // Each decoder gets a handler for one end only and is fed all four frames. The two natures of
    // the missing end are passed over.
    IPCDecoder serverSide(&server, nullptr);
    IPCDecoder clientSide(nullptr, &client);
    feed(serverSide, stream);
    feed(clientSide, stream);
    ASSERT_EQ(server.dispatches.size(), 2U);
    EXPECT_EQ(server.dispatches[0].slot, "onRequest");
    EXPECT_EQ(server.dispatches[1].slot, "onAttach");
    ASSERT_EQ(client.dispatches.size(), 2U);
    EXPECT_EQ(client.dispatches[0].slot, "onEvent");
    EXPECT_EQ(client.dispatches[1].slot, "onResponse");
    // A nature that merely has no handler here is not an error, unlike the natures without meaning
    // tested further down, which are logged.
    EXPECT_TRUE(decoderErrors().empty());
}

TEST_F(Frames, GarbageBeforeAndBetweenFramesIsSkipped) {
    const std::string frame = sampleFrame();
    // x '[' y '[' '&' and the frame from its length byte on: the decoder gives up on the first
    // '[' at y and starts over at the second.
    {
        RecordingHandler handler;
        std::vector<Read> reads;
        readSample(handler, reads);
        IPCDecoder decoder(&handler, nullptr);
        // The frame starts with the two marker bytes, which the prefix already supplies, so
        // substr(2) goes on with the length byte.
        feed(decoder, std::string("x[y[&") + frame.substr(2));
        expectSample(reads);
    }
    // Noise between frames, including lone '[' and '&' bytes.
    {
        RecordingHandler handler;
        IPCDecoder decoder(&handler, nullptr);
        // The length of 6 keeps the leading zero byte and takes in the literal's terminator as one
        // more byte of noise. The final '[' could begin a frame, so the decoder is left waiting
        // and dispatches nothing for it.
        feed(decoder, "noise&&[x" + frame + std::string("\0\x01&]x", 6) + frame + "[");
        EXPECT_EQ(handler.dispatches.size(), 2U);
    }
    EXPECT_TRUE(decoderErrors().empty());
    EXPECT_TRUE(decoderWarnings().empty());
}

TEST_F(Frames, NaturesWithoutMeaningAreLoggedAsNotSupported) {
    struct Case {
        std::string headerBytes;  // field 1 as a peer wrote it
        int logged;
    };
    // Byte 08 is the tag of field 1, the nature, and the byte after it is the value. 8, 9 and 12
    // belong to the enum and are logged as sent, although no slot exists for them.
    const Case cases[] = {
        {std::string("\x08\x00", 2), 0},
        {"\x08\x08", 8},
        {"\x08\x09", 9},
        {"\x08\x0C", 12},
        {"\x08\x0D", 0},      // outside the enum: unset, reads as 0
        {"\x08\xE4\x00", 0},  // 100, the same
        {"", 0},              // empty header
    };
    for (const Case& c : cases) {
        // The recorder is shared by the cases, while each has its own decoder, because a single
        // one logs repeated unsupported natures ever more rarely.
        recorder->clear();
        RecordingHandler handler;
        IPCDecoder decoder(&handler, &handler);
        feed(decoder, rawFrameFromHeaderBytes(c.headerBytes));
        EXPECT_TRUE(handler.dispatches.empty());
        EXPECT_EQ(decoderErrors(),
                  std::vector<std::string>{"not supported nature=" + std::to_string(c.logged)});
    }
}

TEST_F(Frames, RepeatedUnsupportedNaturesAreLoggedExponentiallyLess) {
    RecordingHandler handler;
    IPCDecoder decoder(&handler, &handler);
    std::string stream;
    // The next report after the 64th frame would come at the 128th, which 100 frames do not reach.
    for (int i = 0; i < 100; ++i)
        stream += rawFrameFromHeaderBytes("\x08\x09");
    feed(decoder, stream);
    // Frames 1, 2, 4, 8, 16, 32 and 64.
    EXPECT_EQ(decoderErrors().size(), 7U);
}

TEST_F(Frames, HeaderThatFailsToParseIsDispatchedWithoutPayload) {
    RecordingHandler handler;
    IPCDecoder decoder(&handler, nullptr);
    // nature 1, id 5, payload_size 3, then a tag with no value. The three bytes after the
    // header are searched for the next frame like any others.
    const std::string header("\x08\x01\x10\x05\x20\x03\x28", 7);
    // The header ends in 28, the tag of item_count, with no value behind it. "abc" holds no '[',
    // so the search runs through it to the sample frame.
    feed(decoder, rawFrameFromHeaderBytes(header, "abc") + sampleFrame());
    ASSERT_EQ(handler.dispatches.size(), 2U);
    EXPECT_EQ(handler.dispatches[0].slot, "onRequest");
    // The id stands before the broken tag, so it was already parsed and is kept.
    EXPECT_EQ(handler.dispatches[0].packet.id(), 5U);
    EXPECT_EQ(handler.dispatches[1].packet.id(), 7U);
}

TEST_F(Frames, ByteBlockRequestHasTheDocumentedBytes) {
    const RequestDescription request("Store", 7);
    IPCEncoder encoder = IPCEncoder::request(request, 3);
    encoder.addBytes("hello", 5);
    // The explicit length is needed because index 0 puts a zero byte in the middle. It adds up as
    // five fields of two bytes, 10, and the item with its tag and length, 2 + 4 = 6.
    const std::string header(
        "\x08\x01"                   // nature REQUEST
        "\x10\x07"                   // id 7
        "\x18\x03"                   // sequence 3
        "\x20\x05"                   // payload_size 5
        "\x28\x01"                   // item_count 1
        "\x32\x04\x08\x00\x20\x05",  // items {index 0, size 5}
        16);
    // The length byte 0x10 is the 16 bytes of the header. "hello" follows bare, without type code
    // or length of its own: its size stands only in the item description.
    EXPECT_EQ(frameOf(encoder), "[&\x10" + header + "hello");
}

TEST_F(Frames, NamedConstructionsSetNatureIdAndSequence) {
    RequestDescription request("Echo", 21);
    qel::base::ipc::EventDescription event("Tick", 0x30);
    IPCEncoder asRequest = IPCEncoder::request(request, 4);
    IPCEncoder asResponse = IPCEncoder::response(request, 5);
    IPCEncoder asEvent = IPCEncoder::event(event);
    // Sequence 0 means none: the field stays unset, as it does for an event.
    IPCEncoder noSequence(9, IPC::Packet::REQUEST, 0);
    EXPECT_EQ(asRequest.packet().nature(), IPC::Packet::REQUEST);
    EXPECT_EQ(asRequest.packet().id(), 21U);
    EXPECT_EQ(asRequest.packet().sequence(), 4U);
    EXPECT_EQ(asResponse.packet().nature(), IPC::Packet::RESPONSE);
    EXPECT_EQ(asResponse.packet().sequence(), 5U);
    EXPECT_EQ(asEvent.packet().nature(), IPC::Packet::EVENT);
    EXPECT_EQ(asEvent.packet().id(), 0x30U);
    EXPECT_FALSE(asEvent.packet().has_sequence());
    EXPECT_FALSE(noSequence.packet().has_sequence());

    // A response to a received request echoes its id and sequence.
    RecordingHandler handler;
    std::vector<IPC::Packet> answers;
    handler.onDispatch = [&answers](IPCDecoder& d) {
        // The response takes id and sequence from the decoder's current packet, so it is built
        // during the dispatch. The packet is copied because the encoder is a temporary.
        answers.push_back(IPCEncoder::response(d).packet());
    };
    IPCDecoder decoder(&handler, nullptr);
    feed(decoder, frameOf(asRequest));
    ASSERT_EQ(answers.size(), 1U);
    EXPECT_EQ(answers[0].nature(), IPC::Packet::RESPONSE);
    EXPECT_EQ(answers[0].id(), 21U);
    EXPECT_EQ(answers[0].sequence(), 4U);
    // A frame without payload announces none.
    EXPECT_FALSE(handler.dispatches[0].packet.has_payload_size());
}

TEST_F(Frames, HeaderOverTheLimitCannotBeEncoded) {
    IPCEncoder encoder(1, IPC::Packet::REQUEST, 1);
    // A description of this kind takes at least six bytes, as in the byte block test above, so 300
    // of them need 1800 or more, well over the limit of 1000.
    for (int i = 0; i < 300; ++i)
        encoder.addBytes("ab", 2);  // one description each
    // The 'k' stands for data already in the buffer. A refused encode has to leave it as it was,
    // with no part of a frame behind it.
    std::vector<char> out{'k'};
    EXPECT_FALSE(encoder.encode(out));
    EXPECT_EQ(out, std::vector<char>{'k'});
    EXPECT_EQ(encoderErrors(), std::vector<std::string>{"Can't serialize"});
    // The encoder stays spoiled.
    EXPECT_FALSE(encoder.encode(out));
    EXPECT_EQ(out, std::vector<char>{'k'});
    // The recorder still holds the first error. The second attempt is refused for the earlier
    // failure, before it tries to serialize again.
    EXPECT_EQ(encoderErrors(), (std::vector<std::string>{
                                   "Can't serialize", "Can't create because of encoding issues"}));
}

TEST_F(Frames, FrameHelpersWriteBareFrames) {
    struct Case {
        bool (*encode)(uint32_t, std::vector<char>&);
        IPC::Packet_Nature nature;
    };
    const Case cases[] = {
        {&IPCEncoder::encodeAttach, IPC::Packet::ATTACH},
        {&IPCEncoder::encodeAttached, IPC::Packet::ATTACHED},
        {&IPCEncoder::encodeAttachError, IPC::Packet::ATTACH_ERROR},
    };
    std::vector<char> stream;
    // The helpers append, so the calls build up one stream of six frames.
    for (const Case& c : cases)
        ASSERT_TRUE(c.encode(0x44, stream));
    ASSERT_TRUE(IPCEncoder::encodeRequestFailed(6, 8, stream));
    // Any message type would do as the result; this one has a number that is easy to recognize.
    IPC::DataDescription result;
    result.set_index(12);
    ASSERT_TRUE(IPCEncoder::encodeResponse(6, 8, &result, stream));
    ASSERT_TRUE(IPCEncoder::encodeResponse(6, 9, nullptr, stream));

    RecordingHandler handler;
    std::vector<std::pair<bool, uint32_t>> messages;
    handler.onDispatch = [&messages](IPCDecoder& d) {
        IPC::DataDescription m;
        // 77 is set beforehand to tell a message that was left alone from one that was parsed,
        // which would hold 12.
        m.set_index(77);
        const bool ok = d.readMessage(m);
        // One entry is added per dispatch, so messages[i] belongs to handler.dispatches[i].
        messages.emplace_back(ok, m.index());
    };
    // The stream mixes natures of both ends, so both handlers are needed to see all six frames.
    IPCDecoder decoder(&handler, &handler);
    decoder.decode(stream.data(), stream.size());
    ASSERT_EQ(handler.dispatches.size(), 6U);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(handler.dispatches[i].packet.nature(), cases[i].nature);
        EXPECT_EQ(handler.dispatches[i].packet.id(), 0x44U);
        EXPECT_FALSE(handler.dispatches[i].packet.has_sequence());
        EXPECT_EQ(handler.dispatches[i].packet.item_count(), 0U);
    }
    EXPECT_EQ(handler.dispatches[3].packet.nature(), IPC::Packet::REQUEST_FAILED);
    EXPECT_EQ(handler.dispatches[3].packet.sequence(), 8U);
    EXPECT_EQ(handler.dispatches[4].packet.item_count(), 1U);
    EXPECT_EQ(messages[4], std::make_pair(true, 12U));
    // No message and no payload: the reader succeeds and leaves the message alone.
    EXPECT_EQ(handler.dispatches[5].packet.item_count(), 0U);
    EXPECT_EQ(messages[5], std::make_pair(true, 77U));
}
