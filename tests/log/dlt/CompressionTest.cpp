// Payload compression: the acceptance rule, the threshold and the process-wide switch; and the
// protobuf-to-binary conversion with its fragmentation.
#include <gtest/gtest.h>
#include <zlib.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <boost/make_shared.hpp>

#include <qel/base/log/IMessageLogger.h>
#include <qel/base/log/PerfLog.pb.h>
#include <qel/base/log/ProcessState.h>
#include "log/dlt/ProtobufConversion.h"
#include "strings/Lookup2.h"

#include "support/DltBuilder.h"
#include "support/ProtobufPayloads.h"
#include "support/RecordingMessageLogger.h"

namespace {

using qel::test::IncompleteMessage;
using qel::test::randomBytes;
using namespace qel::base::log;
using qel::test::RecordingMessageLogger;

// `random` incompressible bytes followed by `zeros` zero bytes.
std::string payload(size_t random, size_t zeros) {
    // The second argument is derived from the sizes, so equal arguments give equal bytes and
    // different rows differ: 900 and 200 give 28100.
    return randomBytes(random, static_cast<unsigned int>(random * 31 + zeros)) +
           std::string(zeros, '\0');
}

TEST(Compression, AcceptanceRuleOnSavingAndRatio) {
    // A saving of 100 bytes is enough even at a high ratio, and a ratio of at most 0.8 is enough
    // even for a small saving. With neither, or with a larger result, the data stays as it is.
    enum Branch { BIG_SAVING_HIGH_RATIO, SMALL_SAVING_LOW_RATIO, SMALL_SAVING_HIGH_RATIO, LARGER };
    struct Case {
        Branch branch;
        std::string data;
        bool replaced;
    } cases[] = {
        {BIG_SAVING_HIGH_RATIO, payload(900, 200), true},
        {SMALL_SAVING_LOW_RATIO, payload(120, 80), true},
        {SMALL_SAVING_HIGH_RATIO, payload(150, 40), false},
        {LARGER, payload(500, 0), false},
    };
    for (const Case& c : cases) {
        const std::string expected = qel::test::build::zlibCompress(c.data);
        // n is the original and k the compressed size. The first row has n = 1100, so k must lie
        // in 881 to 1000 to save 100 bytes at a ratio above 0.8. The second has n = 200 and needs
        // k in 101 to 160, and the third has n = 190 and needs 153 to 189.
        const double n = static_cast<double>(c.data.size());
        const double k = static_cast<double>(expected.size());
        // Each row really lies in the region of the rule it stands for.
        switch (c.branch) {
            case BIG_SAVING_HIGH_RATIO:
                EXPECT_GE(n - k, 100.0);
                EXPECT_GT(k / n, 0.8);
                break;
            case SMALL_SAVING_LOW_RATIO:
                EXPECT_LT(n - k, 100.0);
                EXPECT_LE(k / n, 0.8);
                break;
            case SMALL_SAVING_HIGH_RATIO:
                EXPECT_LT(k, n);
                EXPECT_GT(k / n, 0.8);
                break;
            case LARGER:
                EXPECT_GE(k, n);
                break;
        }
        std::string data = c.data;
        EXPECT_EQ(c.replaced, IMessageLogger::compress(data, 100)) << c.branch;
        // Refused data must come back unchanged. The comparison is reduced to a bool so that a
        // failure does not print the binary bytes.
        EXPECT_TRUE((c.replaced ? expected : c.data) == data) << c.branch;
    }
}

TEST(Compression, ThresholdAndSwitch) {
    // 99 equal bytes would shrink well, so the refusal comes from the threshold. The next case
    // shows that a size equal to the threshold is accepted.
    std::string short99(99, 'a');
    EXPECT_FALSE(IMessageLogger::compress(short99, 100));
    EXPECT_EQ(std::string(99, 'a'), short99);
    std::string exact100(100, 'a');
    EXPECT_TRUE(IMessageLogger::compress(exact100, 100));
    // uncompress() writes into a buffer of the caller, so the string needs its full size
    // beforehand. The size variable passes the capacity in and the written length out.
    std::string restored(100, '\0');
    uLongf size = restored.size();
    ASSERT_EQ(Z_OK, uncompress(reinterpret_cast<Bytef*>(&restored[0]), &size,
                               reinterpret_cast<const Bytef*>(exact100.data()), exact100.size()));
    EXPECT_EQ(std::string(100, 'a'), restored);

    EXPECT_EQ(1, IMessageLogger::compressionMethod());
    // The call returns the previous setting: true here, and false below, where the switch is
    // turned on again for this test and for later ones.
    EXPECT_TRUE(IMessageLogger::enableCompression(false));
    // A payload this regular would certainly be replaced, so only the switch can explain the
    // refusal.
    std::string data(1000, 'b');
    EXPECT_FALSE(IMessageLogger::compress(data, 100));
    EXPECT_EQ(std::string(1000, 'b'), data);
    EXPECT_FALSE(IMessageLogger::enableCompression(true));
    EXPECT_TRUE(IMessageLogger::compress(data, 100));
}

// Each thread reuses one compressor: every payload, whatever came before it on the thread,
// must give the bytes of a fresh zlib stream, and threads must not share state.
TEST(Compression, ReusedCompressorGivesTheBytesOfAFreshStream) {
    // Each of these must satisfy the acceptance rule, because the results are compared with
    // compressed bytes. The payload of 350000 bytes stands between small ones so that anything it
    // left behind in the compressor would show in the next result.
    const std::vector<std::string> payloads = {std::string(100, 'a'), payload(900, 200),
                                               std::string(300000, 'z') + payload(50000, 0),
                                               payload(120, 80), std::string(100, 'b')};
    std::vector<std::string> expected;
    for (const std::string& p : payloads)
        expected.push_back(qel::test::build::zlibCompress(p));
    // Returns the number of mismatches, so that the threads can add theirs to one total. Each
    // round starts one payload further on, which changes what comes before a payload: with
    // rotation 0 the order is 0 1 2 3 4 and then 1 2 3 4 0, so payload 1 follows 0 once and 4
    // once.
    auto compressAll = [&](size_t rotation) {
        int mismatches = 0;
        for (size_t round = 0; round < 3; ++round) {
            for (size_t k = 0; k < payloads.size(); ++k) {
                const size_t i = (k + rotation + round) % payloads.size();
                std::string data = payloads[i];
                IMessageLogger::compress(data, 100);
                mismatches += data != expected[i];
            }
        }
        return mismatches;
    };
    EXPECT_EQ(0, compressAll(0));
    std::vector<std::thread> threads;
    std::atomic<int> mismatches{0};
    // Each thread starts at a different payload. t is captured by value, since the loop changes it
    // while the threads run.
    for (size_t t = 0; t < 4; ++t)
        threads.emplace_back([&, t] { mismatches += compressAll(t + 1); });
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(0, mismatches.load());
}

class ProtobufConversion : public ::testing::Test {
protected:
    void SetUp() override {
        recorder = boost::make_shared<RecordingMessageLogger>();
        anchor = boost::make_shared<Anchor>("test::Conversion", "CONV");
        // The process id is looked for in the records later, to show that the caller's tender
        // reaches them.
        tender.set_process_id(11);
        tender.set_thread_id(12);
    }
    boost::shared_ptr<RecordingMessageLogger> recorder;
    boost::shared_ptr<Anchor> anchor;
    DltTender tender;
};

TEST_F(ProtobufConversion, EmptyMessageIsOneBinaryRecordWithoutFragmentFields) {
    NPerfLog::PerfLog empty;
    dlt::logProtobufAsBinary(*recorder, anchor, EMessageLogInfo::DEBUG, empty, tender, 924);
    const auto calls = recorder->calls();
    ASSERT_EQ(1u, calls.size());
    EXPECT_EQ(RecordingMessageLogger::BINARY, calls[0].kind);
    EXPECT_EQ("", calls[0].text);
    // The value identifies the message type: it is the hash of the full type name with seed 0.
    EXPECT_EQ(qel::base::strings::hash("NPerfLog.PerfLog", 0), calls[0].value);
    EXPECT_FALSE(calls[0].tender.has_fragment_count());
    EXPECT_FALSE(calls[0].tender.has_fragment_id());
    EXPECT_FALSE(calls[0].tender.has_compression());
    EXPECT_EQ(11u, calls[0].tender.process_id());
}

TEST_F(ProtobufConversion, IncompressibleMessageSplitsInto924ByteFragments) {
    NPerfLog::StringLookup message;
    // One tag byte and two length bytes come on top of the 1845, which makes 1848, exactly twice
    // 924. The test thus also shows that an even division leaves no empty third fragment.
    message.set_name(randomBytes(1845, 7));
    ASSERT_EQ(1848u, message.ByteSizeLong());
    ASSERT_EQ(1024, state::logContainerMaxSize());
    // The fragment payload is the container size less 100.
    ASSERT_EQ(924u, dlt::streamFragmentPayload());

    dlt::logProtobufAsBinary(*recorder, anchor, EMessageLogInfo::WARN, message, tender,
                             dlt::streamFragmentPayload());
    const auto calls = recorder->callsOf(RecordingMessageLogger::BINARY);
    ASSERT_EQ(2u, calls.size());
    const std::string serialized = message.SerializeAsString();
    for (unsigned int i = 0; i < 2; ++i) {
        EXPECT_EQ(serialized.substr(i * 924, 924), calls[i].text);
        EXPECT_EQ(2u, calls[i].tender.fragment_count());
        EXPECT_EQ(i, calls[i].tender.fragment_index());
        EXPECT_FALSE(calls[i].tender.has_compression());
        EXPECT_EQ(static_cast<int>(EMessageLogInfo::WARN), calls[i].level);
    }
    // The common id ties the fragments together, while the index gives their order.
    EXPECT_EQ(calls[0].tender.fragment_id(), calls[1].tender.fragment_id());
}

TEST_F(ProtobufConversion, CompressiblePayloadIsMarkedAndUnsplitWhenSizeIsZero) {
    NPerfLog::StringLookup message;
    message.set_name(std::string(5000, 'z'));
    // A size of 0 means that the payload is not split.
    dlt::logProtobufAsBinary(*recorder, anchor, EMessageLogInfo::DEBUG, message, tender, 0);
    auto calls = recorder->callsOf(RecordingMessageLogger::BINARY);
    ASSERT_EQ(1u, calls.size());
    EXPECT_EQ(DltTender::ZLIB, calls[0].tender.compression());
    EXPECT_EQ(qel::test::build::zlibCompress(message.SerializeAsString()), calls[0].text);

    recorder->clear();
    // The first payload is tiny once compressed and proves little about splitting. This one stays
    // at 3003 bytes, which would take four fragments of 924.
    message.set_name(randomBytes(3000, 9));
    dlt::logProtobufAsBinary(*recorder, anchor, EMessageLogInfo::DEBUG, message, tender, 0);
    calls = recorder->callsOf(RecordingMessageLogger::BINARY);
    ASSERT_EQ(1u, calls.size());
    EXPECT_EQ(message.SerializeAsString(), calls[0].text);
}

TEST_F(ProtobufConversion, ContainerOf100BytesOrLessSendsUnsplit) {
    // The container size is process-wide state, so it is saved here and put back before the
    // conversion below.
    const unsigned short previous = state::logContainerMaxSize();
    state::storeLogContainerMaxSize(100);
    // 100 less 100 leaves no room for payload, and the resulting 0 is the value that turns
    // splitting off. One byte more gives fragments of a single byte.
    EXPECT_EQ(0u, dlt::streamFragmentPayload());
    state::storeLogContainerMaxSize(101);
    EXPECT_EQ(1u, dlt::streamFragmentPayload());
    state::storeLogContainerMaxSize(previous);

    NPerfLog::StringLookup message;
    message.set_name(randomBytes(500, 3));
    dlt::logProtobufAsBinary(*recorder, anchor, EMessageLogInfo::DEBUG, message, tender, 0);
    const auto calls = recorder->callsOf(RecordingMessageLogger::BINARY);
    ASSERT_EQ(1u, calls.size());
    EXPECT_EQ(message.SerializeAsString(), calls[0].text);
    EXPECT_FALSE(calls[0].tender.has_fragment_count());
}

// The text takes the place of the binary record. It keeps FATAL and ERROR, and less severe levels
// are raised to WARN, so a failed DEBUG message is reported at WARN.
TEST_F(ProtobufConversion, MissingRequiredFieldsBecomesATextAtMostWarn) {
    const struct {
        EMessageLogInfo logged;
        EMessageLogInfo text;
    } cases[] = {{EMessageLogInfo::FATAL, EMessageLogInfo::FATAL},
                 {EMessageLogInfo::ERROR, EMessageLogInfo::ERROR},
                 {EMessageLogInfo::INFO, EMessageLogInfo::WARN},
                 {EMessageLogInfo::DEBUG, EMessageLogInfo::WARN},
                 {EMessageLogInfo::VERBOSE, EMessageLogInfo::WARN}};
    for (const auto& c : cases) {
        recorder->clear();
        dlt::logProtobufAsBinary(*recorder, anchor, c.logged, IncompleteMessage(), tender, 924);
        const auto calls = recorder->calls();
        // A single call in total means that no binary record was sent along with the text.
        ASSERT_EQ(1u, calls.size());
        EXPECT_EQ(RecordingMessageLogger::TEXT, calls[0].kind);
        EXPECT_EQ(
            "Can't serialize message of type \"test.Incomplete\" because it is missing required "
            "fields",
            calls[0].text);
        EXPECT_EQ("", calls[0].note);
        EXPECT_EQ(static_cast<int>(c.text), calls[0].level);
        EXPECT_EQ(11u, calls[0].tender.process_id());
    }
}

}  // namespace
