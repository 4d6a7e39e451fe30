// Bytes of the DLT messages the library's composer writes, through the stream path (stream
// logger, queue, stream), against known answers and messages built from the layout alone.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>

#include <qel/base/log/DltStreamLogger.h>
#include <qel/base/log/ProcessState.h>
#include "log/dlt/Encoding.h"
#include "log/dlt/StorageHeader.h"
#include "log/output/LogCallbackStream.h"
#include "log/output/LogContentQueue.h"
#include "strings/Lookup2.h"

#include "support/DltBuilder.h"
#include "support/DltMessages.h"
#include "support/ScopedLoggingState.h"

namespace {

using namespace qel::base::log;
using Bytes = std::vector<unsigned char>;

// The destination of capture, which is a free function without access to the fixture. SetUp points
// it at the current test's vector and TearDown clears it. capture follows it unchecked, so no
// message may be delivered outside that span.
std::vector<Bytes>* g_Captured = nullptr;

void capture(const char* data, size_t length) {
    g_Captured->push_back(Bytes(data, data + length));
}

// Ids restored after each test; the stream path reads them per record.
class DltEncoding : public ::testing::Test {
protected:
    void SetUp() override {
        state::setIdentity("ECU1", "APP1");
        g_Captured = &captured;
        // Logger and stream meet in this queue: the logger puts a message in, the stream hands it
        // to capture. The tests read captured straight after LogMessage without waiting, so
        // delivery has to be finished when that call returns.
        queue = LogContentQueue::create(10);
        stream.reset(new LogCallbackStream(queue, &capture, false));
        logger = DltStreamLogger::create(queue);
        anchor = boost::make_shared<Anchor>("test::Encoding", "CTX1");
        tender.set_process_id(1);
        tender.set_thread_id(2);
    }
    void TearDown() override { g_Captured = nullptr; }

    // The same text record built from the message layout, independently of the composer.
    Bytes builtFromLayout(const std::string& text, EMessageLogInfo level, uint32_t timestamp,
                          uint8_t counter) {
        namespace build = qel::test::build;
        build::Header header;
        header.ecu = state::ecuId();
        header.app = state::applicationId();
        header.ctid = anchor->m_Id;
        header.level = static_cast<int>(level);
        header.timestamp = timestamp;
        header.counter = counter;
        build::TenderFields fields;
        fields.pid = tender.process_id();
        fields.tid = tender.thread_id();
        const std::string m = build::textRecord(header, text, {}, fields);
        return Bytes(m.begin(), m.end());
    }

    std::vector<Bytes> captured;
    boost::shared_ptr<LogContentQueue> queue;
    boost::shared_ptr<LogCallbackStream> stream;
    boost::shared_ptr<IMessageLogger> logger;
    boost::shared_ptr<Anchor> anchor;
    DltTender tender;

private:
    qel::test::ScopedLoggingState m_SavedState;
};

Bytes le32(uint32_t v) {
    return {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8),
            static_cast<unsigned char>(v >> 16), static_cast<unsigned char>(v >> 24)};
}

TEST_F(DltEncoding, DocumentedTwoCharacterTextRecordIs48Bytes) {
    logger->LogMessage(anchor, "ab", "", EMessageLogInfo::INFO, 1, tender);
    ASSERT_EQ(1u, captured.size());

    // The 48 bytes add up as 22 of headers, 8 for the text (4 type, 2 length, "ab" without a
    // terminating zero), 8 for the type id argument and 10 for the raw tender. The header length
    // 0x0030 is big-endian and counts the whole message; the argument length 02 00 is
    // little-endian.
    Bytes expected = {0x15, 0x00, 0x00, 0x30, 'E', 'C', 'U',  '1',  0x00, 0x00, 0x00, 0x01,
                      0x41, 0x03, 'A',  'P',  'P', '1', 'C',  'T',  'X',  '1',  0x00, 0x02,
                      0x00, 0x00, 0x02, 0x00, 'a', 'b', 0x43, 0x00, 0x00, 0x00};
    const Bytes typeId = le32(qel::base::strings::hash("NDltTender.DltTender", 0));
    expected.insert(expected.end(), typeId.begin(), typeId.end());
    // Raw argument of four bytes holding the protobuf form of the tender: 08 01 is field 1 with
    // process id 1, 10 02 is field 2 with thread id 2.
    const Bytes tenderArg = {0x00, 0x04, 0x00, 0x00, 0x04, 0x00, 0x08, 0x01, 0x10, 0x02};
    expected.insert(expected.end(), tenderArg.begin(), tenderArg.end());
    ASSERT_EQ(48u, expected.size());
    EXPECT_EQ(expected, captured[0]);
    EXPECT_EQ(dlt::tenderTypeId(), qel::base::strings::hash("NDltTender.DltTender", 0));

    // Ties the layout builder to the same known bytes, so tests that compare against
    // builtFromLayout rest on more than two encoders agreeing.
    EXPECT_EQ(expected, builtFromLayout("ab", EMessageLogInfo::INFO, 1, 0));
}

TEST_F(DltEncoding, EveryLevelMatchesTheMessageLayout) {
    // The level sits in the upper four bits and the lower four stay 1, so level 4 gives 0x41 as in
    // the 48-byte record. Levels start at 1, hence the index level - 1.
    const uint8_t msin[] = {0x11, 0x21, 0x31, 0x41, 0x51, 0x61};
    for (int level = 1; level <= 6; ++level) {
        captured.clear();
        // The last two characters take two and three bytes in UTF-8, so a length counted in
        // characters instead of bytes would be three short.
        const std::string text = "level " + std::to_string(level) + " \xc3\xa4\xe2\x82\xac";
        logger->LogMessage(anchor, text, "", static_cast<EMessageLogInfo>(level), 0x01020304,
                           tender);
        ASSERT_EQ(1u, captured.size());
        EXPECT_EQ(msin[level - 1], captured[0][12]) << level;
        // One logger sends all six messages of this loop, so the counter is read back from the
        // message instead of assumed to be 0.
        const uint8_t counter = captured[0][1];
        EXPECT_EQ(builtFromLayout(text, static_cast<EMessageLogInfo>(level), 0x01020304, counter),
                  captured[0])
            << level;
    }
}

TEST_F(DltEncoding, FourCharacterFieldsAreCutOrZeroPadded) {
    struct Case {
        const char* app;
        Bytes apid;
    } cases[] = {
        {"NAVIGATION", {'N', 'A', 'V', 'I'}}, {"AB", {'A', 'B', 0, 0}}, {"", {0, 0, 0, 0}}};
    for (const Case& c : cases) {
        captured.clear();
        state::setApplicationId(c.app);
        logger->LogMessage(anchor, "x", "", EMessageLogInfo::DEBUG, 0, tender);
        ASSERT_EQ(1u, captured.size());
        // The application id starts at byte 14: 12 bytes of standard header with ECU id and
        // timestamp, one byte of message type, one with the argument count.
        EXPECT_EQ(c.apid, Bytes(captured[0].begin() + 14, captured[0].begin() + 18)) << c.app;
    }
}

TEST_F(DltEncoding, NoteAddsAFourthArgument) {
    logger->LogMessage(anchor, "text", "", EMessageLogInfo::WARN, 0, tender);
    logger->LogMessage(anchor, "text", "limited", EMessageLogInfo::WARN, 0, tender);
    ASSERT_EQ(2u, captured.size());
    // Text, tender type id and raw tender make three arguments. An empty note is left out, not
    // written as an empty string.
    EXPECT_EQ(3, captured[0][13]);
    EXPECT_EQ(4, captured[1][13]);
    const Bytes& withNote = captured[1];
    // Second argument: string "limited" right after "text".
    const size_t second = 22 + 6 + 4;
    EXPECT_EQ(Bytes({0x00, 0x02, 0x00, 0x00, 7, 0}),
              Bytes(withNote.begin() + second, withNote.begin() + second + 6));
}

TEST_F(DltEncoding, BinaryRecordCarriesTagIdRawAndTender) {
    const std::string data("\x01\x00\xff", 3);
    logger->LogMessage(anchor, 0x80000001u, data, EMessageLogInfo::DEBUG, 7, tender);
    ASSERT_EQ(1u, captured.size());
    const Bytes& m = captured[0];
    EXPECT_EQ(5, m[13]);
    // Two 32-bit values of 8 bytes each, then the raw data with its length 3. The id 0x80000001
    // appears as 01 00 00 80. The comparison ends after these 25 bytes; the tender's two arguments
    // are covered by the count of 5.
    const Bytes expected = {0x23, 0, 0, 0,    0x54, 0x4F, 0x52, 0x50, 0x23,
                            0,    0, 0, 0x01, 0,    0,    0x80, 0x00, 0x04,
                            0,    0, 3, 0,    0x01, 0x00, 0xff};
    EXPECT_EQ(expected, Bytes(m.begin() + 22, m.begin() + 22 + expected.size()));
}

TEST_F(DltEncoding, AnnouncementUsesCtxtAtInfoWithSixArguments) {
    EXPECT_TRUE(logger->LogContext(anchor, 0xd0f, "", 9, tender));
    ASSERT_EQ(1u, captured.size());
    const Bytes& m = captured[0];
    EXPECT_EQ(0x41, m[12]);
    EXPECT_EQ(6, m[13]);
    EXPECT_EQ(Bytes({'C', 'T', 'X', 'T'}), Bytes(m.begin() + 18, m.begin() + 22));
    // The name "test::Encoding" has 14 bytes, so the context's own id starts at 42 and the level
    // mask at 52. The id is an argument because the header field carries CTXT.
    size_t at = 22 + 6 + anchor->m_Name.size();
    EXPECT_EQ(Bytes({0x00, 0x02, 0, 0, 4, 0, 'C', 'T', 'X', '1'}),
              Bytes(m.begin() + at, m.begin() + at + 10));
    at += 10;
    // The mask 0xd0f is written as 0f 0d 00 00. The empty definition still takes its six bytes
    // with length 0, unlike an empty note, so the argument count stays at six.
    EXPECT_EQ(Bytes({0x23, 0, 0, 0, 0x0f, 0x0d, 0, 0, 0x00, 0x02, 0, 0, 0, 0}),
              Bytes(m.begin() + at, m.begin() + at + 14));
}

TEST_F(DltEncoding, StreamLoggerWithoutQueueRefusesAnnouncements) {
    boost::shared_ptr<IMessageLogger> empty = DltStreamLogger::create(nullptr);
    EXPECT_FALSE(empty->LogContext(anchor, 0xd0f, "", 0, tender));
    empty->LogMessage(anchor, "x", "", EMessageLogInfo::WARN, 0, tender);
    EXPECT_TRUE(captured.empty());
}

TEST_F(DltEncoding, LargestTextThatFitsFillsTheWholeLength) {
    // The largest text that still fits arrives whole.
    const size_t fits = 65535 - 4 - 8 - 10 - 6 - dlt::tenderPairSize(tender);
    // fits is 65489: the headers take 22 bytes, type and length of the text 6, the pair of tender
    // arguments 18. One byte more would exceed the largest value of the 16-bit length.
    logger->LogMessage(anchor, std::string(fits, 'y'), "", EMessageLogInfo::WARN, 0, tender);
    ASSERT_EQ(1u, captured.size());
    EXPECT_EQ(65535u, captured[0].size());
    EXPECT_EQ(0xff, captured[0][2]);
    EXPECT_EQ(0xff, captured[0][3]);
}

// A message carries at most 65535 bytes (LEN has 16 bits). Beyond that the stream path cuts a
// text at a character boundary, splits a binary record the way protobuf records are split, and
// counts what it still cannot frame.
TEST_F(DltEncoding, StreamPathBeyondTheLengthLimitCutsSplitsAndCounts) {
    namespace split = qel::test::dlt;
    auto& streamLogger = static_cast<DltStreamLogger&>(*logger);
    auto parse = [](const Bytes& bytes) {
        split::Message m;
        EXPECT_TRUE(split::parseMessage(bytes.data(), bytes.size(), m));
        EXPECT_EQ(bytes.size(), m.size);
        return m;
    };

    // An odd byte first, so that the limit falls into the middle of a two-byte character.
    std::string text = "x";
    for (int i = 0; i < 35000; ++i)
        text += "\xc3\xa4";
    logger->LogMessage(anchor, text, "", EMessageLogInfo::WARN, 0, tender);
    ASSERT_EQ(1u, captured.size());
    EXPECT_LE(captured[0].size(), 65535u);
    const std::string shown = parse(captured[0]).text();
    const std::string marker = "...size error:70001";
    ASSERT_GT(shown.size(), marker.size());
    EXPECT_EQ(marker, shown.substr(shown.size() - marker.size()));
    const std::string kept = shown.substr(0, shown.size() - marker.size());
    EXPECT_EQ(text.substr(0, kept.size()), kept);
    // An odd length means "x" plus whole two-byte characters. There is room for 65489 bytes of
    // text and the marker takes 19, so of the 65470 left at most 65469 can be used without cutting
    // a character in half.
    EXPECT_EQ(1u, kept.size() % 2) << "a character was split";
    EXPECT_GT(kept.size(), 65000u);

    captured.clear();
    std::string data(65530, '\0');
    // i * 7 alone would repeat every 256 bytes; adding i / 251 shifts the pattern along, so
    // swapped pieces or a gap show up when the joined data is compared.
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>(i * 7 + i / 251);
    logger->LogMessage(anchor, 0x1234u, data, EMessageLogInfo::DEBUG, 5, tender);
    ASSERT_GE(captured.size(), 2u);
    std::string joined;
    for (size_t i = 0; i < captured.size(); ++i) {
        const split::Message m = parse(captured[i]);
        ASSERT_EQ(5, m.noar);
        EXPECT_EQ(0x1234, m.args[1].asInt());
        // Each piece is a complete record with the same id and its own tender in the last
        // argument. That tender names the total, so the number of pieces has to be settled before
        // the first is written.
        DltTender fragment;
        ASSERT_TRUE(fragment.ParseFromString(m.args[4].bytes));
        EXPECT_EQ(captured.size(), fragment.fragment_count());
        EXPECT_EQ(i, fragment.fragment_index());
        EXPECT_TRUE(fragment.has_fragment_id());
        EXPECT_EQ(1u, fragment.process_id());
        joined += m.args[2].bytes;
    }
    EXPECT_TRUE(joined == data);
    EXPECT_EQ(0u, streamLogger.lostMessages());

    // A fragment cannot be split again, and a name that long cannot be announced.
    captured.clear();
    DltTender fragmentTender = tender;
    fragmentTender.set_fragment_count(2);
    fragmentTender.set_fragment_index(0);
    logger->LogMessage(anchor, 0x1234u, data, EMessageLogInfo::DEBUG, 5, fragmentTender);
    Anchor longName(std::string(65535, 'n'), "LONG");
    EXPECT_FALSE(logger->LogContext(boost::make_shared<Anchor>(longName), 0xd0f, "", 0, tender));
    EXPECT_TRUE(captured.empty());
    // One for the fragment and one for the announcement, on top of the 0 checked above.
    EXPECT_EQ(2u, streamLogger.lostMessages());
}

TEST(DltByteStream, FixedBufferReportsOverflowAndVectorGrows) {
    unsigned char buffer[6];
    dlt::ByteStream fixed(buffer, sizeof buffer);
    EXPECT_NE(nullptr, fixed.claim(4));
    EXPECT_FALSE(fixed.overflowed());
    // Two bytes are left and four are wanted. The claim takes nothing at all, so the size stays at
    // 4, and the overflow remains readable afterwards.
    EXPECT_EQ(nullptr, fixed.claim(4));
    EXPECT_TRUE(fixed.overflowed());
    EXPECT_EQ(4u, fixed.size());

    Bytes storage;
    {
        dlt::ByteStream growing(storage);
        // Each claimed pointer is written before the next claim, since a growing vector may move
        // its bytes. The last value, 999, is 0x3e7.
        for (int i = 0; i < 1000; ++i)
            dlt::raw::bigEndian32(growing.claim(4), static_cast<uint32_t>(i));
        EXPECT_FALSE(growing.overflowed());
    }
    ASSERT_EQ(4000u, storage.size());
    EXPECT_EQ(Bytes({0, 0, 0x03, 0xe7}), Bytes(storage.end() - 4, storage.end()));
}

TEST(DltStorageHeader, SplitsMillisecondsAndPadsTheEcuId) {
    dlt::StorageHeader storage("EC");
    // 12345678 ms become 12345 s and 678000 microseconds. Both are stored little-endian, unlike
    // the big-endian numbers in the message header.
    storage.setTime(12345678);
    Bytes out;
    {
        dlt::ByteStream s(out);
        storage.write(s);
    }
    const Bytes seconds = le32(12345), micros = le32(678000);
    Bytes expected = seconds;
    expected.insert(expected.end(), micros.begin(), micros.end());
    expected.insert(expected.end(), {'E', 'C', 0, 0});
    EXPECT_EQ(expected, out);
}

TEST_F(DltEncoding, StoredMessageIsStorageHeaderThenTheMessage) {
    LogCallbackStream storing(queue, &capture, true);
    logger->LogMessage(anchor, "ab", "", EMessageLogInfo::INFO, 1, tender);
    // One message and not two: on the shared queue the newer stream has taken the place of the
    // fixture's. Bytes 4 to 11 hold the time and are not compared.
    ASSERT_EQ(1u, captured.size());
    const Bytes& framed = captured[0];
    ASSERT_EQ(16u + 48u, framed.size());
    EXPECT_EQ(Bytes({'D', 'L', 'T', 0x01}), Bytes(framed.begin(), framed.begin() + 4));
    EXPECT_EQ(Bytes({'E', 'C', 'U', '1'}), Bytes(framed.begin() + 12, framed.begin() + 16));
    EXPECT_EQ(builtFromLayout("ab", EMessageLogInfo::INFO, 1, 0),
              Bytes(framed.begin() + 16, framed.end()));
}

}  // namespace

namespace {

std::string pairBytes(const qel::base::log::DltTender& tender) {
    using namespace qel::base::log;
    const size_t size = dlt::tenderPairSize(tender);
    std::vector<unsigned char> out(size);
    EXPECT_EQ(out.data() + size, dlt::raw::tenderPair(out.data(), tender, size));
    // Skips 14 bytes, the type id argument (8) and the raw argument's type and length (6), which
    // leaves the encoded tender alone.
    return std::string(out.begin() + 14, out.end());
}

TEST(DltTenderPair, MatchesProtobufSerializationForEveryField) {
    using qel::base::log::DltTender;
    std::vector<DltTender> tenders(6);
    tenders[1].set_process_id(1);
    tenders[1].set_thread_id(2);
    // The values sit at the edges of protobuf's varint: 0xffffffff needs five bytes, 0x80 is the
    // first to need two, 127 the last to fit in one. Fields set to 0 are included because a set
    // zero differs from an unset field.
    tenders[2].set_process_id(0xffffffffu);
    tenders[2].set_thread_id(0x80u);
    tenders[3].set_fragment_count(300);
    tenders[3].set_fragment_index(0);
    tenders[3].set_fragment_id(0xdeadbeefu);
    tenders[4].set_compression(DltTender::ZLIB);
    tenders[4].set_thread_id(127);
    tenders[5].set_compression(DltTender::NONE);
    tenders[5].set_fragment_id(0);
    for (const DltTender& tender : tenders) {
        EXPECT_EQ(tender.SerializeAsString(), pairBytes(tender));
    }
    // Unknown fields (a tender parsed from a newer writer) go through protobuf and are kept.
    DltTender extended;
    // 08 05 is process id 5; 38 07 is field 7 with value 7, which DltTender does not know. Both
    // pairs must survive, hence the four bytes expected below.
    ASSERT_TRUE(extended.ParseFromString(std::string("\x08\x05\x38\x07", 4)));
    EXPECT_EQ(extended.SerializeAsString(), pairBytes(extended));
    EXPECT_EQ(4u, pairBytes(extended).size());
}

}  // namespace
