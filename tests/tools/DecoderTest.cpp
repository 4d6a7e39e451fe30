// The decoding library on hand-built input: framing and resynchronisation, the library's record
// shapes, fragment sets and their bounds, protobuf text and JSON forms, the line formats.
#include <zlib.h>

#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "HostileInputs.h"
#include "PeakMemory.h"
#include "dltdecode/BuiltinTypes.h"
#include "dltdecode/Decoder.h"
#include "dltdecode/Format.h"
#include "dltdecode/Lookup2.h"
#include "dltdecode/StreamSplitter.h"
#include "support/ChildProcess.h"
#include "support/DltBuilder.h"

namespace {

using namespace qel::tools::dltdecode;
using qel::test::ChildResult;
using qel::test::memoryKb;
using qel::test::peakMemoryKb;
using qel::test::resetPeakMemory;
using qel::test::runInChild;
namespace b = qel::test::build;

// What a record looked like, copied out of the sink call.
struct Seen {
    RecordKind kind;
    RecordError error;
    std::string errorText;
    std::string payload;  // the payload part of the text line
    // The complete text line with its newline, where payload leaves out the time, the ids and the
    // level.
    std::string line;
    std::string json;
    // Empty when the decoder had no name for the context id at the time of the record; a name
    // learnt later does not reach back. The same holds for thread.
    std::string context;
    std::string thread;
    uint32_t fragmentCount;
    uint64_t offset;
};

// Stands at both ends of the decoder: the splitter hands a framed message to onMessage(), which
// decodes it with this object as the sink, so onRecord() runs within that same call. One decoder
// lives as long as the Collector, so names learnt and fragment sets opened by one feed() are still
// there for the next; a test that needs a fresh state makes a new Collector.
class Collector : public MessageHandler, public RecordSink {
public:
    explicit Collector(DecoderLimits limits = {})
        : decoder(std::make_shared<TypeRegistry>(TypeRegistry::withBuiltinTypes()), limits) {}

    void onMessage(const RawMessage& message) override {
        ++messages;
        decoder.decode(message, *this);
    }
    void onProblem(const StreamProblem& problem) override { problems.push_back(problem); }
    void onRecord(const Record& r) override {
        // Fragments that were merely taken into a set are left out, so the tests count finished
        // records and faults. A set of three good fragments thus gives one entry in records, while
        // a duplicate fragment, which carries an error, gives an entry of its own.
        if (r.kind == RecordKind::Fragment && r.error == RecordError::None)
            return;
        // The initialisers follow the order of the members of Seen: the five empty ones are
        // payload, line, json, context and thread, filled in below. A member added in the middle
        // of Seen shifts them.
        Seen s{r.kind, r.error, r.errorText, {}, {}, {}, {}, {}, r.fragmentCount, r.header.offset};
        appendPayloadText(r, s.payload);
        appendTextLine(r, s.line);
        appendJsonLine(r, s.json, source);
        if (r.contextName)
            s.context = *r.contextName;
        if (r.threadName)
            s.thread = *r.threadName;
        records.push_back(s);
    }

    // Decodes a whole input, fed in pieces of `piece` bytes.
    void run(const std::string& bytes, StreamSplitter::Framing framing, size_t piece = 0) {
        StreamSplitter splitter(framing);
        const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
        // Zero means the whole input in one piece. For an empty input the step stays zero, but the
        // loop below is then not entered at all.
        if (piece == 0)
            piece = bytes.size();
        for (size_t at = 0; at < bytes.size(); at += piece)
            splitter.feed(p + at, std::min(piece, bytes.size() - at), *this);
        // The splitter is settled before the decoder: a message it gave out at the end could still
        // complete a fragment set, which expireAll() would otherwise already have reported as
        // incomplete.
        splitter.finish(*this);
        decoder.expireAll(*this, "input ended");
    }
    // Goes round the splitter: the bytes must be one bare message without a storage header, and
    // nothing has checked its length field against its size. The offset stays at its default,
    // which is why the JSON lines of tests using feed() end in offset 0.
    void feed(const std::string& message) {
        RawMessage m;
        m.data = reinterpret_cast<const uint8_t*>(message.data());
        m.size = message.size();
        onMessage(m);
    }

    Decoder decoder;
    Source source;
    size_t messages = 0;
    std::vector<Seen> records;
    std::vector<StreamProblem> problems;
};

// Fragments of `data` as the writer sends them.
std::vector<std::string> fragments(const b::Header& h, uint32_t messageId, const std::string& data,
                                   size_t chunk, uint32_t fragmentId, bool compressed,
                                   b::TenderFields t = {}) {
    std::vector<std::string> out;
    // Rounds up, so that a remainder gets a fragment of its own: 10 bytes in chunks of 4 give (10
    // + 3) / 4 = 3 fragments of 4, 4 and 2 bytes. Empty data gives no fragment, and chunk must not
    // be zero.
    const size_t count = (data.size() + chunk - 1) / chunk;
    for (size_t i = 0; i < count; ++i) {
        t.count = static_cast<int64_t>(count);
        t.index = static_cast<int64_t>(i);
        t.fragmentId = fragmentId;
        // Every fragment names the compression, since the data was compressed as a whole before it
        // was cut and a single fragment cannot be inflated by itself.
        if (compressed)
            t.compression = 1;
        out.push_back(b::binaryRecord(h, messageId, data.substr(i * chunk, chunk), t));
    }
    return out;
}

TEST(Lookup2, KnownValues) {
    // Values of an independent transcription of the reference code (every tail length class,
    // blocks of twelve, seeds).
    const struct {
        // The lengths matter more than the words: 11 bytes are the longest tail, 12 are one full
        // block with an empty tail, and the 13 bytes of the last key are one block and a tail of
        // one. The two cases with a seed other than zero show that it enters the hash.
        std::string key;
        uint32_t seed;
        uint32_t hash;
    } cases[] = {
        {"", 0, 0xbd49d10dU},
        {"a", 0, 0x29eec818U},
        {"----", 0, 0x63ac6d7eU},
        {"abcdefghijk", 0, 0xe52b8e4cU},
        {"abcdefghijkl", 0, 0x0b1b3ea5U},
        {"NDltTender.DltTender", 0, 0xe0c34238U},
        {"NPerfLog.PerfLog", 0, 0xcd009a3eU},
        {"NPerfLog.Item", 0, 0x3c3912fdU},
        {"NThreadName.ThreadName", 0, 0xfaa3475aU},
        {"NAllocStatisticLog.AllocStatisticDump", 0, 0xaf58ab8eU},
        {"NAllocStatisticLog.AllocStatisticBuffer", 0, 0x95612b03U},
        {"demo::Sensor", 0xa3c50130U, 0x2a136b1aU},  // seed: hash of "DEMO"
        {"hello world!x", 0xdeadbeefU, 0x3bcafea9U},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.hash, lookup2(c.key, c.seed)) << '"' << c.key << '"';
}

// Three records of the library with storage headers: a text, an announcement, a text.
std::string threeStored(std::vector<size_t>* offsets = nullptr) {
    // The size of the output before a message is appended is the offset of its storage header. The
    // tests use these offsets to insert or cut bytes exactly at a message boundary and to predict
    // the offsets of the problems reported.
    b::Header h;
    const std::string messages[] = {b::textRecord(h, "first"),
                                    b::announcement(h, "my::Context", "CTX1"),
                                    b::textRecord(h, "third", "a note")};
    std::string out;
    for (const auto& m : messages) {
        if (offsets)
            offsets->push_back(out.size());
        out += b::stored(m);
    }
    return out;
}

TEST(DltStreamSplitter, FindsTheSameMessagesWhateverThePieceSize) {
    const std::string file = threeStored();
    // A piece of one byte splits every header and length field across calls, so the splitter has
    // to carry a partial message from one feed() to the next; the last size takes the file in a
    // single call.
    for (size_t piece : {size_t(1), size_t(2), size_t(3), size_t(7), size_t(64), file.size()}) {
        Collector c;
        c.run(file, StreamSplitter::Framing::Storage, piece);
        ASSERT_EQ(3u, c.records.size()) << "piece " << piece;
        EXPECT_TRUE(c.problems.empty()) << "piece " << piece;
        EXPECT_EQ("first", c.records[0].payload);
        EXPECT_EQ("third [note: a note]", c.records[2].payload);
        // The context name comes from the announcement in the middle, so this also shows that the
        // messages reached the decoder in their order in the file.
        EXPECT_EQ("my::Context", c.records[2].context);
    }
}

TEST(DltStreamSplitter, SkipsJunkBetweenMessagesAndReportsEachRun) {
    std::vector<size_t> at;
    const std::string good = threeStored(&at);
    // Contains "DLT" without the 0x01 that completes the storage pattern, and ends in "DL". Put in
    // front of a stored message it reads "DLDLT\x01", so a search that has matched the first two
    // letters must start again at the second D or miss the message.
    const std::string junk = "garbage\x01\x02 DLT DL";
    const struct {
        const char* where;
        size_t position;
    } cases[] = {{"before the first", at[0]}, {"between", at[1]}, {"after the last", good.size()}};
    for (const auto framing : {StreamSplitter::Framing::Storage, StreamSplitter::Framing::Stream}) {
        for (const auto& c : cases) {
            std::string file = good;
            file.insert(c.position, junk);
            for (size_t piece : {size_t(1), size_t(5), file.size()}) {
                Collector collector;
                collector.run(file, framing, piece);
                EXPECT_EQ(3u, collector.records.size()) << c.where << " piece " << piece;
                // One run of junk is one problem, even when it arrives one byte at a time; its
                // offset is that of its first byte, whatever piece that byte came in.
                ASSERT_EQ(1u, collector.problems.size()) << c.where << " piece " << piece;
                EXPECT_EQ(StreamProblem::Kind::Junk, collector.problems[0].kind);
                EXPECT_EQ(c.position, collector.problems[0].offset) << c.where;
                EXPECT_EQ(junk.size(), collector.problems[0].size) << c.where;
            }
        }
    }
}

// The file output grows its file ahead of its messages with zero bytes: a file still being
// written, or left by a killed writer, ends in them. Only there are they no problem; zeros
// between messages (a record slot a killed thread never filled) are reported like other junk.
TEST(DltStreamSplitter, ZeroBytesAtTheEndOfAFileAreGrowthNotJunk) {
    std::vector<size_t> at;
    const std::string good = threeStored(&at);
    // Longer than the biggest partial piece of 4096 bytes, so whole calls bring nothing but zeros
    // and the splitter must put off its verdict until it knows what follows them.
    const std::string zeros(70000, '\0');
    const struct {
        const char* what;
        std::string file;
        StreamSplitter::Framing framing;
        size_t problems;
    } cases[] = {
        {"zeros at the end of a file", good + zeros, StreamSplitter::Framing::Storage, 0},
        {"zeros between messages", good.substr(0, at[2]) + zeros + good.substr(at[2]),
         StreamSplitter::Framing::Storage, 1},
        {"zeros then junk at the end", good + zeros + "x", StreamSplitter::Framing::Storage, 1},
        {"zeros at the end of a stream", good + zeros, StreamSplitter::Framing::Stream, 1},
    };
    // What comes after the zeros decides: up to the end of a file they count as growth and give 0
    // problems, but a single "x" behind them turns them into something to report, and the two
    // together still give 1 problem. Stream framing does not take trailing zeros for growth unless
    // told to.
    for (const auto& c : cases) {
        for (size_t piece : {size_t(3), size_t(4096), c.file.size()}) {
            Collector collector;
            collector.run(c.file, c.framing, piece);
            EXPECT_EQ(3u, collector.records.size()) << c.what << " piece " << piece;
            EXPECT_EQ(c.problems, collector.problems.size()) << c.what << " piece " << piece;
        }
    }
}

TEST(DltStreamSplitter, TruncatedMessagesLoseNothingAfterThem) {
    std::vector<size_t> at;
    const std::string good = threeStored(&at);
    // The second message cut short by a writer that died, the third written after a restart.
    std::string cut = good.substr(0, at[1] + 30) + good.substr(at[2]);
    // The last message cut short by the end of the input.
    std::string end = good.substr(0, good.size() - 5);
    // The 30 bytes left of the second message are its 16-byte storage header and the first 14
    // bytes of the message, so its length field is intact and promises more than is there. Taken
    // at its word it would swallow the beginning of the third message, which must come out whole
    // instead.
    for (const auto framing : {StreamSplitter::Framing::Storage, StreamSplitter::Framing::Stream}) {
        Collector inside;
        inside.run(cut, framing);
        ASSERT_EQ(2u, inside.records.size());
        EXPECT_EQ("first", inside.records[0].payload);
        EXPECT_EQ("third [note: a note]", inside.records[1].payload);
        ASSERT_EQ(1u, inside.problems.size());
        EXPECT_EQ(StreamProblem::Kind::Truncated, inside.problems[0].kind);
        EXPECT_EQ(at[1], inside.problems[0].offset);
        EXPECT_EQ(30u, inside.problems[0].size);

        Collector atEnd;
        // Here no later message shows that the last one is cut; the end of the input does. The
        // problem covers all that is left of it, from its storage header at at[2] to the end.
        atEnd.run(end, framing, 4);
        EXPECT_EQ(2u, atEnd.records.size());
        ASSERT_EQ(1u, atEnd.problems.size());
        EXPECT_EQ(StreamProblem::Kind::Truncated, atEnd.problems[0].kind);
        EXPECT_EQ(at[2], atEnd.problems[0].offset);
        EXPECT_EQ(good.size() - 5 - at[2], atEnd.problems[0].size);
    }
}

TEST(DltStreamSplitter, WellFramedMessagesWhoseArgumentsDoNotFitAreShownWithTheirFault) {
    b::Header h;
    std::string bad = b::textRecord(h, "bad");
    // The length field is left as it was, so the message is still well framed. The splitter
    // therefore passes it on and reports no problem, and it is the decoder that finds the
    // arguments missing.
    bad[13] = 9;  // NOAR: more arguments than the payload holds
    const std::string file =
        b::stored(b::textRecord(h, "one")) + b::stored(bad) + b::stored(b::textRecord(h, "two"));
    Collector c;
    c.run(file, StreamSplitter::Framing::Storage);
    ASSERT_EQ(3u, c.records.size());
    EXPECT_EQ(RecordError::MalformedArguments, c.records[1].error);
    EXPECT_EQ("two", c.records[2].payload);
    EXPECT_TRUE(c.problems.empty());
}

TEST(DltStreamSplitter, StreamFramingTakesBareStoredAndSerialMessages) {
    // Three kinds of framing follow each other directly: none, a storage header and the serial
    // mark "DLS\x01". The marks belong to their messages and are not junk; the two bytes before
    // the last message are the single problem.
    b::Header h;
    const std::string stream = b::textRecord(h, "bare") + b::stored(b::textRecord(h, "stored")) +
                               std::string("DLS\x01", 4) + b::textRecord(h, "serial") + "\x01\x02" +
                               b::textRecord(h, "after junk");
    for (size_t piece : {size_t(1), size_t(3), stream.size()}) {
        Collector c;
        c.run(stream, StreamSplitter::Framing::Stream, piece);
        ASSERT_EQ(4u, c.records.size()) << piece;
        EXPECT_EQ("bare", c.records[0].payload);
        EXPECT_EQ("stored", c.records[1].payload);
        EXPECT_EQ("serial", c.records[2].payload);
        EXPECT_EQ("after junk", c.records[3].payload);
        ASSERT_EQ(1u, c.problems.size());
        EXPECT_EQ(2u, c.problems[0].size);
    }
}

// Records of every shape a stream carries: the library's texts (short, long, with notes and
// with bytes that look like a message header), an announcement, a protobuf record, a foreign
// verbose message and a non-verbose one.
std::vector<std::string> mixedRecords(int count) {
    // The shape follows from i modulo 6, so 40 records hold every shape at least six times, and
    // record 7 is a text with a note (7 % 6 = 1). Counter and timestamp differ from record to
    // record.
    std::vector<std::string> out;
    for (int i = 0; i < count; ++i) {
        b::Header h;
        h.counter = static_cast<uint8_t>(i);
        h.timestamp = 1000 + static_cast<uint32_t>(i);
        switch (i % 6) {
            case 0:
                out.push_back(b::textRecord(h, "record " + std::to_string(i)));
                break;
            case 1:
                // The bytes after the blank look like a standard header with a length of 0x40 and
                // the ECU id ECU9. A splitter that searched inside a good message would find them.
                // The literal is in two parts because the E and C of "ECU9" are hex digits and
                // would be read into the escape \x40; the length 9 is given because of the zero
                // bytes.
                out.push_back(b::textRecord(h,
                                            "record " + std::to_string(i) +
                                                std::string(" \x35\x00\x00\x40"
                                                            "ECU9",
                                                            9),
                                            "a note"));
                break;
            case 2:
                out.push_back(b::announcement(h, "ctx::" + std::to_string(i), "CTX1"));
                break;
            case 3:
                out.push_back(b::binaryRecord(h, b::kThreadNameId, b::threadName(1, 2, "t")));
                break;
            case 4:
                out.push_back(
                    b::message(h, {b::str("foreign " + std::to_string(i)), b::uint32(7)}));
                break;
            default: {
                // The payload is a 32-bit message id, 7 in little-endian order, and two bytes of
                // data. message() builds a verbose message, so the verbose bit is taken out
                // afterwards.
                std::string m = b::message(h, {std::string("\x07\x00\x00\x00\x01\x02", 6)});
                m[12] = 0;  // MSIN: non-verbose
                out.push_back(m);
                break;
            }
        }
    }
    return out;
}

// Payloads are compared rather than whole records, because junk moves the offsets of everything
// behind it and the JSON lines contain those offsets.
std::vector<std::string> payloadsOf(const Collector& c) {
    std::vector<std::string> out;
    for (const auto& r : c.records)
        out.push_back(r.payload);
    return out;
}

// Junk of every kind at several places of a stream with and without storage headers: every
// record after it is found, the junk is reported as what it is, and nothing else is claimed.
TEST(DltStreamSplitter, EveryRecordAfterJunkIsFoundAndTheJunkNamed) {
    const std::vector<std::string> records = mixedRecords(40);
    // A fixed seed gives the same noise on every run, so a failure can be repeated.
    std::mt19937 random(23);
    std::string noise(37, '\0');
    for (auto& ch : noise)
        ch = static_cast<char>(random());
    noise[0] = '\xff';  // no header version starts with it
    const struct {
        const char* what;
        std::string junk;
        StreamProblem::Kind kind;
    } kinds[] = {
        {"one zero byte", std::string(1, '\0'), StreamProblem::Kind::Junk},
        {"two zero bytes", std::string(2, '\0'), StreamProblem::Kind::Junk},
        {"three zero bytes", std::string(3, '\0'), StreamProblem::Kind::Junk},
        {"a blank", " ", StreamProblem::Kind::Junk},
        {"random bytes", noise, StreamProblem::Kind::Junk},
        {"a cut message", records[7].substr(0, 25), StreamProblem::Kind::Truncated},
    };
    for (const bool stored : {false, true}) {
        std::vector<std::string> framed;
        for (const auto& r : records)
            framed.push_back(stored ? b::stored(r) : r);
        // The expected payloads come from the same records without junk. The two assertions on
        // this run come first: were a record already lost here, the comparison below would accept
        // the same loss.
        Collector reference;
        std::string whole;
        for (const auto& f : framed)
            whole += f;
        reference.run(whole,
                      stored ? StreamSplitter::Framing::Storage : StreamSplitter::Framing::Stream);
        ASSERT_EQ(records.size(), reference.records.size());
        ASSERT_TRUE(reference.problems.empty());
        for (const auto& k : kinds) {
            // A message of a stored stream is cut with its storage header: 41 bytes are the 16 of
            // that header and the same 25 message bytes that the bare case keeps.
            const std::string junk = stored && k.kind == StreamProblem::Kind::Truncated
                                         ? b::stored(records[7]).substr(0, 41)
                                         : k.junk;
            // 0 puts the junk before everything and 40 behind the last record. With 0 the stored
            // input does not start with the storage pattern any more, except when the junk is the
            // cut message, so it is read with stream framing, which must find stored messages as
            // well.
            for (const size_t before : {size_t(0), size_t(1), size_t(10), size_t(39), size_t(40)}) {
                std::string input;
                for (size_t i = 0; i < framed.size(); ++i) {
                    if (i == before)
                        input += junk;
                    input += framed[i];
                }
                if (before == framed.size())
                    input += junk;
                // The sum of the sizes of the records in front of the junk is the offset where the
                // junk starts, and so the offset the problem must carry.
                const size_t at = [&] {
                    size_t offset = 0;
                    for (size_t i = 0; i < before; ++i)
                        offset += framed[i].size();
                    return offset;
                }();
                // The framing the tool chooses: storage only for a file that starts with it.
                const auto framing = input.compare(0, 4, "DLT\x01") == 0
                                         ? StreamSplitter::Framing::Storage
                                         : StreamSplitter::Framing::Stream;
                for (const size_t piece : {size_t(1), size_t(7), input.size()}) {
                    const std::string where =
                        std::string(k.what) + " before record " + std::to_string(before) +
                        (stored ? ", stored" : ", bare") + ", piece " + std::to_string(piece);
                    Collector c;
                    c.run(input, framing, piece);
                    EXPECT_EQ(payloadsOf(reference), payloadsOf(c)) << where;
                    // Zeros at the end of a file with storage headers are its growth.
                    const bool growth = framing == StreamSplitter::Framing::Storage &&
                                        before == framed.size() &&
                                        junk.find_first_not_of('\0') == std::string::npos;
                    // Reached for the three kinds made of zero bytes alone, and just behind the
                    // last stored record. The same bytes anywhere else are expected as one problem
                    // of kind Junk, since three zeros are too few for a message to have been
                    // there.
                    if (growth) {
                        EXPECT_TRUE(c.problems.empty()) << where;
                        continue;
                    }
                    ASSERT_EQ(1u, c.problems.size()) << where;
                    EXPECT_EQ(k.kind, c.problems[0].kind) << where;
                    EXPECT_EQ(at, c.problems[0].offset) << where;
                    EXPECT_EQ(junk.size(), c.problems[0].size) << where;
                }
            }
        }
    }
}

// Zero bytes between messages where a message fits are places the file output handed out and a
// writer that stopped never filled: a hole, not junk. Fewer zeros than a message are junk; zeros
// at the end of a file are its growth.
TEST(DltStreamSplitter, ZeroRunsAreHolesJunkOrGrowth) {
    const std::vector<std::string> records = mixedRecords(6);
    // The slot sizes are those of one message: 52 bytes bare and 68 with the 16-byte storage
    // header. Three slots in a row make one hole of 204 bytes, not three. In the rows that expect
    // no problem the kind is a mere filler and is not compared.
    const struct {
        const char* what;
        bool stored;
        size_t zeros;
        bool atEnd;
        bool growthAtEnd;
        int problems;
        StreamProblem::Kind kind;
    } cases[] = {
        {"a slot between stored messages", true, 68, false, true, 1, StreamProblem::Kind::Hole},
        {"three slots between stored messages", true, 3 * 68, false, true, 1,
         StreamProblem::Kind::Hole},
        {"zeros shorter than a message", true, 20, false, true, 1, StreamProblem::Kind::Junk},
        {"growth at the end of a stored file", true, 131072, true, true, 0,
         StreamProblem::Kind::Hole},
        {"a slot between bare messages", false, 52, false, true, 1, StreamProblem::Kind::Hole},
        {"zeros shorter than a bare message", false, 3, false, true, 1, StreamProblem::Kind::Junk},
        {"growth at the end of a bare file", false, 131072, true, true, 0,
         StreamProblem::Kind::Hole},
        {"zeros at the end of a live stream", false, 100, true, false, 1,
         StreamProblem::Kind::Hole},
    };
    for (const auto& k : cases) {
        std::string input;
        for (size_t i = 0; i < records.size(); ++i) {
            // The zeros go between the third and the fourth of the six records, so messages on
            // both sides have to survive them.
            if (i == 3 && !k.atEnd)
                input += std::string(k.zeros, '\0');
            input += k.stored ? b::stored(records[i]) : records[i];
        }
        if (k.atEnd)
            input += std::string(k.zeros, '\0');
        for (const size_t piece : {size_t(5), input.size()}) {
            Collector c;
            // The splitter is driven by hand because the growth setting has to be made before the
            // first byte is fed, and run() gives no access to its splitter.
            StreamSplitter splitter(k.stored ? StreamSplitter::Framing::Storage
                                             : StreamSplitter::Framing::Stream);
            // This setting, not the framing, decides about zeros at the end: the 131072 zeros
            // behind bare messages give no problem when it is on, and the 100 zeros at the end of
            // a live stream are a hole when it is off.
            splitter.setTrailingZerosAreGrowth(k.growthAtEnd);
            const auto* p = reinterpret_cast<const uint8_t*>(input.data());
            for (size_t at = 0; at < input.size(); at += piece)
                splitter.feed(p + at, std::min(piece, input.size() - at), c);
            splitter.finish(c);
            EXPECT_EQ(records.size(), c.records.size()) << k.what;
            ASSERT_EQ(static_cast<size_t>(k.problems), c.problems.size()) << k.what;
            if (k.problems) {
                EXPECT_EQ(k.kind, c.problems[0].kind) << k.what;
                EXPECT_EQ(k.zeros, c.problems[0].size) << k.what;
            }
        }
    }
}

// A live file: the splitter stops at a place whose first bytes are still zero and goes on
// from there once it is written; a place that stays unwritten with messages behind it is
// found and can be passed.
TEST(DltStreamSplitter, LiveFilesStopAtPlacesNotWrittenYet) {
    b::Header h;
    const std::string first = b::stored(b::textRecord(h, "first"));
    const std::string second = b::stored(b::textRecord(h, "second"));
    const std::string third = b::stored(b::textRecord(h, "third"));
    // The layout of a file with two writers: the slot of the second message is handed out but
    // still zero, while the third message behind it is already complete. The 4096 zeros at the end
    // are room for messages to come.
    std::string file = first + std::string(second.size(), '\0') + third + std::string(4096, '\0');
    StreamSplitter splitter(StreamSplitter::Framing::Storage);
    splitter.setStopAtUnwritten(true);
    Collector c;
    // Presents the file from the splitter's own offset on, as a reader does that maps a growing
    // file again. The offset must therefore point at the first byte not yet consumed, or messages
    // would be read twice or skipped.
    auto consume = [&] {
        const auto* p = reinterpret_cast<const uint8_t*>(file.data());
        const uint64_t at = splitter.offset();
        splitter.consume(p + at, file.size() - at, true, c);
    };
    consume();
    ASSERT_EQ(1u, c.records.size());
    // The third message is there to be read, but passing the empty slot now would lose the second
    // one or put it out of order, so the splitter waits at the start of the slot.
    EXPECT_TRUE(splitter.stoppedAtUnwritten());
    EXPECT_EQ(first.size(), splitter.offset());
    // The slot of the second message is written, its pattern last.
    file.replace(first.size() + 4, second.size() - 4, second.substr(4));
    // All but the first four bytes of the slot are filled in. Because the storage pattern is
    // written last, its absence tells that the message is not finished, and the splitter must stay
    // where it is.
    consume();
    EXPECT_EQ(1u, c.records.size());
    file.replace(first.size(), 4, second.substr(0, 4));
    consume();
    ASSERT_EQ(3u, c.records.size());
    EXPECT_EQ("second", c.records[1].payload);
    EXPECT_EQ("third", c.records[2].payload);
    // It has stopped again, this time at the zeros behind the third message. Waiting at a place is
    // not a problem, so none has been reported.
    EXPECT_TRUE(splitter.stoppedAtUnwritten());
    EXPECT_TRUE(c.problems.empty());

    // A hole: found, passed, reported as one.
    std::string holed = first + std::string(68, '\0') + third + std::string(100, '\0');
    StreamSplitter live(StreamSplitter::Framing::Storage);
    live.setStopAtUnwritten(true);
    Collector d;
    const auto* p = reinterpret_cast<const uint8_t*>(holed.data());
    // Returns the number of bytes used, here just the first message. The steps for a hole are the
    // caller's: consume() stops, findResume() looks for a message further on, pass() reports and
    // skips what lies between, and consume() goes on from there.
    const size_t used = live.consume(p, holed.size(), true, d);
    ASSERT_EQ(first.size(), used);
    // The result is a distance from the place given, not an offset in the file: the 68 zero bytes
    // up to the third message.
    const size_t resume = live.findResume(p + used, holed.size() - used);
    EXPECT_EQ(68u, resume);
    live.pass(p + used, resume, d);
    live.consume(p + used + resume, holed.size() - used - resume, true, d);
    ASSERT_EQ(2u, d.records.size());
    ASSERT_EQ(1u, d.problems.size());
    EXPECT_EQ(StreamProblem::Kind::Hole, d.problems[0].kind);
    EXPECT_EQ(68u, d.problems[0].size);
    // With nothing but zeros ahead the answer is 0, which means that there is no message to resume
    // at and the caller keeps waiting.
    EXPECT_EQ(0u, live.findResume(p + holed.size() - 100, 100));
}

TEST(DltDecoder, NamesContextsFromAnnouncementsOfTheSameEcuAndApplication) {
    Collector c;
    b::Header h;
    b::Header other = h;
    other.app = "OTHR";
    // The DLT user library's form: terminated strings and a 16-bit mask.
    std::string libdlt = b::message(
        b::Header{"ECU9", "LIBD", "CTXT", 4},
        b::withTender({b::str(std::string("lib::Ctx\0", 9)), b::str(std::string("LC01\0", 5)),
                       std::string("\x42\x00\x00\x00\x0f\x0d", 6), b::str(std::string("\0", 1))}));
    // The names are looked up by ECU, application and context id together. The record sent before
    // the announcement stays unnamed, and so does the one of application OTHR, although its
    // context id is CTX1 as well.
    c.feed(b::textRecord(h, "before"));
    c.feed(b::announcement(h, "my::Context", "CTX1", 0xd1f, "my::.*"));
    c.feed(b::textRecord(h, "after"));
    c.feed(b::textRecord(other, "other application"));
    c.feed(libdlt);
    c.feed(b::textRecord(b::Header{"ECU9", "LIBD", "LC01"}, "library logger"));
    ASSERT_EQ(6u, c.records.size());
    EXPECT_EQ("", c.records[0].context);
    EXPECT_EQ(RecordKind::Announcement, c.records[1].kind);
    EXPECT_EQ("context my::Context id CTX1 mask 0x0d1f definition \"my::.*\"",
              c.records[1].payload);
    EXPECT_EQ("my::Context", c.records[2].context);
    EXPECT_EQ("", c.records[3].context);
    // The terminating zeros of the strings are dropped, the two mask bytes 0f 0d are read as
    // 0x0d0f, and a definition that is nothing but a terminator is left out of the line.
    EXPECT_EQ("context lib::Ctx id LC01 mask 0x0d0f", c.records[4].payload);
    EXPECT_EQ("lib::Ctx", c.records[5].context);
}

TEST(DltDecoder, NameTablesStayWithinTheirBounds) {
    DecoderLimits limits;
    limits.maxNames = 3;
    limits.maxNameLength = 8;
    Collector c(limits);
    b::Header h;
    // With room for three names, ID00 to ID02 are learnt and ID03 and ID04 are not. The sixth
    // announcement gives ID00 another name, which needs no new entry and so works with a full
    // table. The five texts that follow are records 6 to 10.
    for (int i = 0; i < 5; ++i)
        c.feed(
            b::announcement(h, "context::number" + std::to_string(i), "ID0" + std::to_string(i)));
    c.feed(b::announcement(h, "renamed::context", "ID00"));
    for (int i = 0; i < 5; ++i) {
        b::Header record = h;
        record.ctid = "ID0" + std::to_string(i);
        c.feed(b::textRecord(record, "x"));
    }
    ASSERT_EQ(11u, c.records.size());
    EXPECT_EQ("renamed:", c.records[6].context);  // known ids are renamed, cut to the bound
    EXPECT_EQ("context:", c.records[7].context);
    EXPECT_EQ("context:", c.records[8].context);
    EXPECT_EQ("", c.records[9].context);  // beyond the count: not learnt
    EXPECT_EQ("", c.records[10].context);
}

TEST(DltDecoder, NamesThreadsFromThreadNameRecords) {
    Collector c;
    b::Header h;
    b::TenderFields worker;
    worker.tid = 4242;
    c.feed(b::textRecord(h, "unnamed yet", {}, worker));
    // The record is sent by thread 200, the default of the tender, but names thread 4242 of
    // process 100: the numbers in its payload count, not those of its sender. Process and thread
    // id together make the key, so thread 4242 of process 101 stays unnamed.
    c.feed(b::binaryRecord(h, b::kThreadNameId, b::threadName(100, 4242, "worker")));
    c.feed(b::textRecord(h, "named", {}, worker));
    b::TenderFields otherProcess = worker;
    otherProcess.pid = 101;
    c.feed(b::textRecord(h, "same thread id, other process", {}, otherProcess));
    ASSERT_EQ(4u, c.records.size());
    EXPECT_EQ("", c.records[0].thread);
    EXPECT_EQ("NThreadName.ThreadName {pid: 100 tid: 4242 name: \"worker\"}", c.records[1].payload);
    EXPECT_EQ("worker", c.records[2].thread);
    EXPECT_EQ("", c.records[3].thread);
}

TEST(DltDecoder, TellsTheLibrarysRecordsFromForeignOnes) {
    Collector c;
    b::Header h;
    c.feed(b::textRecord(h, "text", "note"));
    c.feed(b::message(h, b::withTender({b::str(std::string("terminated\0", 11))})));
    c.feed(b::message(h, {b::str("no tender")}));
    c.feed(b::message(h, b::withTender({b::sint32(-5), b::str("tender after a number")})));
    // A tender argument whose bytes are not a valid message: 0xff starts a varint that does not
    // end. The record is still recognised by its shape, as a text here and as a protobuf record
    // next, and keeps its payload; the error comes in addition.
    c.feed(b::message(h, {b::str("bad tender"), b::uint32(b::kTenderId), b::raw("\xff")}));
    c.feed(
        b::message(h, {b::sint32(b::kProtTag), b::sint32(static_cast<int32_t>(b::kThreadNameId)),
                       b::raw(b::threadName(1, 2, "t")), b::uint32(b::kTenderId), b::raw("\xff")}));
    ASSERT_EQ(6u, c.records.size());
    EXPECT_EQ(RecordKind::Text, c.records[0].kind);
    EXPECT_EQ("text [note: note]", c.records[0].payload);
    EXPECT_EQ("terminated", c.records[1].payload);
    EXPECT_EQ(RecordKind::Foreign, c.records[2].kind);
    EXPECT_EQ("no tender", c.records[2].payload);
    // A tender at the end is not enough to make a library text: the first argument has to be the
    // string. This one begins with a number, so its arguments are listed with blanks between them.
    EXPECT_EQ(RecordKind::Foreign, c.records[3].kind);
    EXPECT_EQ("-5 tender after a number", c.records[3].payload);
    EXPECT_EQ(RecordKind::Text, c.records[4].kind);
    EXPECT_EQ(RecordError::BadTender, c.records[4].error);
    EXPECT_EQ(RecordError::BadTender, c.records[5].error);
    EXPECT_EQ("NThreadName.ThreadName {pid: 1 tid: 2 name: \"t\"}", c.records[5].payload);
}

TEST(DltDecoder, ForeignArgumentsShowAsDltConvertShowsThem) {
    Collector c;
    b::Header h;
    std::string variable;  // a signed 32-bit value with (empty) name and unit, as libdlt writes
    // The flag for a variable is set in the type info, so two lengths, for name and unit, stand
    // before the value. Both are zero here, but a reader that ignored them would take them for the
    // value.
    b::le32(variable, 0x823);
    b::le16(variable, 0);
    b::le16(variable, 0);
    b::le32(variable, static_cast<uint32_t>(-7));
    std::string hex;  // unsigned 32-bit, hex coded
    // The coding of an integer starts at bit 15 of the type info: 0x10043 is 2 << 15 with 0x43,
    // shown in hex, and 0x18041 below is 3 << 15 with 0x41, shown in binary.
    b::le32(hex, 0x10043);
    b::le32(hex, 0x1234);
    std::string binary;  // unsigned 8-bit, binary coded
    b::le32(binary, 0x18041);
    binary += '\x05';
    std::string boolean;
    b::le32(boolean, 0x11);
    boolean += '\x01';
    std::string float64;
    b::le32(float64, 0x84);
    const double tenth = 0.1;
    // Copied in the byte order of the host, which has to be little-endian like the type info in
    // front of it for the value to come out as 0.1.
    float64.append(reinterpret_cast<const char*>(&tenth), 8);
    std::string named;  // a string with a variable name
    // A string puts its own length first, then that of the name, then the name and the text: 3, 2,
    // "nm", "abc". The name does not appear in the output.
    b::le32(named, 0xa00);
    b::le16(named, 3);
    b::le16(named, 2);
    named += "nm";
    named += "abc";
    c.feed(b::message(h, {b::str("s"), variable, hex, binary, boolean, float64,
                          b::raw(std::string("\x01\xab\x00\xff", 4)), named}));
    // An array argument, which is not decoded: shown as the hex of the rest.
    std::string array;
    b::le32(array, 0x143);
    array += "\x01\x02";
    c.feed(b::message(h, {b::str("before"), array}));
    ASSERT_EQ(2u, c.records.size());
    // Hex and binary values are padded to the width of their type, so 0x1234 gets eight digits for
    // 32 bits and 5 gets two groups of four for 8 bits. Raw bytes are separated by apostrophes.
    EXPECT_EQ("s -7 0x00001234 0b0000 0101 1 0.1 01'ab'00'ff abc", c.records[0].payload);
    EXPECT_EQ(RecordError::None, c.records[1].error);
    // The array is shown from its type info on, the first four bytes being 0x143 in little-endian
    // order. That it is not decoded does not count as an error.
    EXPECT_EQ("before [43 01 00 00 01 02]", c.records[1].payload);
}

TEST(DltDecoder, ReassemblesFragmentsInAnyOrderAndInterleaved) {
    b::Header h;
    const std::string big = b::perfLog(200);
    const std::string compressed = b::zlibCompress(big);
    ASSERT_LT(compressed.size(), big.size());
    // A third of the size, rounded down, plus one gives three fragments: 300 bytes are cut into
    // 101, 101 and 98. The order in which they are fed below depends on there being exactly three.
    auto setA = fragments(h, b::kPerfLogId, compressed, compressed.size() / 3 + 1, 0x1111, true);
    b::TenderFields otherThread;
    otherThread.tid = 999;
    auto setB = fragments(h, b::kPerfLogId, b::perfLog(3), 20, 0x2222, false, otherThread);
    ASSERT_EQ(3u, setA.size());
    ASSERT_GE(setB.size(), 3u);

    // Set A arrives as 2, 0, 1 with the whole of set B and a text in between. Records come out
    // when they are complete, so the text is first, then B, and A last, although A was begun
    // before B.
    Collector c;
    c.feed(setA[2]);
    c.feed(setB[0]);
    c.feed(b::textRecord(h, "in between"));
    c.feed(setA[0]);
    for (size_t i = 1; i < setB.size(); ++i)
        c.feed(setB[i]);
    c.feed(setA[1]);
    ASSERT_EQ(3u, c.records.size());
    EXPECT_EQ("in between", c.records[0].payload);
    EXPECT_EQ(b::perfLogText(3), c.records[1].payload);
    EXPECT_EQ(setB.size(), c.records[1].fragmentCount);
    EXPECT_EQ(b::perfLogText(200), c.records[2].payload);
    EXPECT_EQ(RecordError::None, c.records[2].error);
    // Once both sets are complete nothing of them may remain, in the count of sets or in the bytes
    // charged for them; otherwise a long input would slowly fill the bounds.
    EXPECT_EQ(0u, c.decoder.openSets());
    EXPECT_EQ(0u, c.decoder.openBytes());
}

TEST(DltDecoder, BadFragmentFieldsAreReported) {
    b::Header h;
    auto fragment = [&](int64_t count, int64_t index, uint32_t fid = 1) {
        b::TenderFields t;
        t.count = count;
        t.index = index;
        t.fragmentId = fid;
        return b::binaryRecord(h, b::kPerfLogId, "xx", t);
    };
    // Has a count, so it claims to be a fragment, but neither index nor fragment id.
    b::TenderFields noIndex;
    noIndex.count = 2;
    const struct {
        const char* what;
        std::vector<std::string> messages;
        RecordError error;
        const char* text;
    } cases[] = {
        {"index beyond the count",
         {fragment(3, 3)},
         RecordError::BadFragment,
         "fragment index 3 of 3 fragments"},
        {"no index",
         {b::binaryRecord(h, b::kPerfLogId, "xx", noIndex)},
         RecordError::BadFragment,
         "fragment without index or fragment id"},
        {"count beyond the bound",
         {fragment(70000, 0)},
         RecordError::OversizeSet,
         "fragment set of 70000 fragments, more than 65536"},
        {"duplicate",
         {fragment(3, 1), fragment(3, 1)},
         RecordError::BadFragment,
         "duplicate fragment 1 of 3"},
        {"another count",
         {fragment(3, 0), fragment(4, 1)},
         RecordError::IncompleteSet,
         "incomplete fragment set: 1 of 3 fragments (a fragment announced another count)"},
    };
    // Good fragments are not collected, so records[0] is the first fault even where a good
    // fragment came before it. In the last case that fault concerns the set already open: it holds
    // 1 of 3 fragments when one arrives under the same id that speaks of 4, and it is given up.
    for (const auto& k : cases) {
        Collector c;
        for (const auto& m : k.messages)
            c.feed(m);
        ASSERT_FALSE(c.records.empty()) << k.what;
        EXPECT_EQ(k.error, c.records[0].error) << k.what;
        EXPECT_EQ(k.text, c.records[0].errorText) << k.what;
    }
}

TEST(DltDecoder, IncompleteSetsTimeOutInRecordTimeOrAtTheEnd) {
    b::Header h;
    auto set = fragments(h, b::kPerfLogId, b::perfLog(20), 100, 7, false);
    ASSERT_GE(set.size(), 3u);
    Collector c;
    c.feed(set[0]);
    c.feed(set[1]);
    b::Header later = h;
    // Timestamps count tenths of a millisecond, so 40000 is 4 s and 60000, used further down, is 6
    // s. The time limit lies between the two and is measured by the records' own time, so the test
    // needs no waiting.
    later.timestamp = h.timestamp + 40000;  // 4 s: still waiting
    c.feed(b::textRecord(later, "4 s later"));
    EXPECT_EQ(1u, c.decoder.openSets());
    b::Header earlier = h;
    earlier.timestamp = 1;  // a replay of older records says nothing about the set
    c.feed(b::textRecord(earlier, "older"));
    later.timestamp = h.timestamp + 60000;
    c.feed(b::textRecord(later, "6 s later"));
    // The set is reported before the record whose timestamp made it expire: 2 is the incomplete
    // set and 3 the text "6 s later". Of the data just the type name is shown.
    ASSERT_EQ(4u, c.records.size());
    EXPECT_EQ(RecordError::IncompleteSet, c.records[2].error);
    EXPECT_EQ(
        "incomplete fragment set: 2 of " + std::to_string(set.size()) + " fragments (timed out)",
        c.records[2].errorText);
    EXPECT_EQ("NPerfLog.PerfLog", c.records[2].payload);
    EXPECT_EQ(0u, c.decoder.openSets());

    // The fragment id is used once more after its set has expired. It opens a new set, which
    // counts from one fragment again and inherits nothing from the old one.
    c.feed(set[0]);
    c.decoder.expireAll(c, "input ended");
    ASSERT_EQ(5u, c.records.size());
    EXPECT_EQ(
        "incomplete fragment set: 1 of " + std::to_string(set.size()) + " fragments (input ended)",
        c.records[4].errorText);
}

TEST(DltDecoder, OpenSetsStayWithinTheirBounds) {
    DecoderLimits limits;
    limits.maxOpenSets = 4;
    limits.maxSetBytes = 10000;
    limits.maxOpenBytes = 20000;
    b::Header h;
    const std::string chunk(4000, 'x');
    Collector c(limits);
    // Ten sets that never complete: at most four are held, the oldest go first.
    for (uint32_t i = 0; i < 10; ++i) {
        b::TenderFields t;
        t.count = 2;
        t.index = 0;
        t.fragmentId = i;
        c.feed(b::binaryRecord(h, b::kPerfLogId, "abc", t));
        EXPECT_LE(c.decoder.openSets(), 4u);
    }
    // Ten sets were opened and four may stay, so six have been evicted, each with a record of its
    // own. The other four follow at expireAll(), which makes ten: no set vanishes without a
    // report.
    EXPECT_EQ(6u, c.records.size());
    for (const auto& r : c.records)
        EXPECT_EQ("incomplete fragment set: 1 of 2 fragments (evicted: too many sets open)",
                  r.errorText);
    c.decoder.expireAll(c, "input ended");
    EXPECT_EQ(10u, c.records.size());

    // One set growing past its byte bound is reported once and its data released; the rest of
    // its fragments are swallowed.
    Collector big(limits);
    // Fragments of 4000 bytes: two make 8000, and the third would make 12000, beyond the 10000 of
    // a single set. The three that follow must neither open a new set under the same id nor be
    // reported again.
    for (int i = 0; i < 6; ++i) {
        b::TenderFields t;
        t.count = 6;
        t.index = i;
        t.fragmentId = 77;
        big.feed(b::binaryRecord(h, b::kPerfLogId, chunk, t));
        EXPECT_LE(big.decoder.openBytes(), limits.maxSetBytes);
    }
    ASSERT_EQ(1u, big.records.size());
    EXPECT_EQ(RecordError::OversizeSet, big.records[0].error);
    EXPECT_EQ(0u, big.decoder.openSets());

    // Sets within their own bound but beyond the bound of all together.
    Collector many(limits);
    // Four sets of two 4000-byte fragments come to 32000 bytes, where 20000 are allowed. Each set
    // alone is within its bound of 10000. Dropping one set would leave 24000, dropping two leaves
    // 16000, hence the two records expected.
    for (uint32_t i = 0; i < 4; ++i) {
        for (int k = 0; k < 2; ++k) {
            b::TenderFields t;
            t.count = 3;
            t.index = k;
            t.fragmentId = 100 + i;
            many.feed(b::binaryRecord(h, b::kPerfLogId, chunk, t));
            EXPECT_LE(many.decoder.openBytes(), limits.maxOpenBytes);
        }
    }
    EXPECT_EQ(2u, many.records.size());
}

TEST(DltDecoder, CompressedPayloadsThatDoNotInflateAreReported) {
    b::Header h;
    const std::string good = b::zlibCompress(b::perfLog(50));
    std::string flipped = good;
    flipped[flipped.size() / 2] ^= 0x55;
    // 200 MB of zeros compress to about 200 KB: a bomb that must not be inflated in full.
    const std::string bomb = b::zlibCompress(std::string(200u << 20, '\0'));
    // The compression is declared in the tender, so the same bytes can be sent as zlib data or
    // under a number that stands for no known method; both ways end in the same kind of error.
    b::TenderFields zlib;
    zlib.compression = 1;
    b::TenderFields unknown;
    unknown.compression = 7;
    const struct {
        const char* what;
        std::vector<std::string> messages;
        const char* text;
    } cases[] = {
        {"flipped byte",
         {b::binaryRecord(h, b::kPerfLogId, flipped, zlib)},
         "corrupt compressed data"},
        {"cut short",
         {b::binaryRecord(h, b::kPerfLogId, good.substr(0, good.size() - 9), zlib)},
         "corrupt compressed data"},
        {"bomb", fragments(h, b::kPerfLogId, bomb, 60000, 5, true),
         "compressed data inflates beyond 16 MiB"},
        {"unknown method",
         {b::binaryRecord(h, b::kPerfLogId, good, unknown)},
         "unknown compression 7"},
    };
    // The bomb is too big for one message and comes in fragments, so it is inflated after
    // reassembly. That leaves one record in every case: the good fragments are not collected.
    for (const auto& k : cases) {
        Collector c;
        for (const auto& m : k.messages)
            c.feed(m);
        ASSERT_EQ(1u, c.records.size()) << k.what;
        EXPECT_EQ(RecordError::CorruptCompressed, c.records[0].error) << k.what;
        // The text has to begin with the expected words; what may follow them is left open. The
        // payload falls back to the type name, which is known from the message id without
        // inflating anything.
        EXPECT_EQ(0u, c.records[0].errorText.find(k.text)) << c.records[0].errorText;
        EXPECT_EQ("NPerfLog.PerfLog", c.records[0].payload) << k.what;
    }
}

TEST(DltDecoder, UnknownTypesShowTheirIdAndSize) {
    Collector c;
    b::Header h;
    // 33 bytes are 11 groups of three, so the base64 in the JSON line is "eHh4" eleven times and
    // needs no padding. The text line gives just the id and the size.
    c.feed(b::binaryRecord(h, 0x12345678, std::string(33, 'x')));
    ASSERT_EQ(1u, c.records.size());
    EXPECT_EQ(RecordError::UnknownType, c.records[0].error);
    EXPECT_EQ("message 0x12345678, 33 bytes", c.records[0].payload);
    EXPECT_EQ("0.1000 ECU9 TAPP CTX1 debug message 0x12345678, 33 bytes\n", c.records[0].line);
    EXPECT_EQ(
        "{\"time\":0.1000,\"ecu\":\"ECU9\",\"app\":\"TAPP\",\"context\":\"CTX1\","
        "\"context_id\":\"CTX1\",\"level\":\"debug\",\"message\":\"0x12345678\","
        "\"bytes\":\"eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4\","
        "\"error\":\"unknown message type 0x12345678, 33 bytes\",\"counter\":0,\"pid\":100,"
        "\"tid\":200,\"offset\":0}\n",
        c.records[0].json);
}

TEST(DltDecoder, HeaderAndArgumentFaultsOfSingleMessagesAreReported) {
    // Messages handed in one by one (as a viewer plugin does), without the splitter's checks.
    b::Header h;
    std::string tooFew = b::textRecord(h, "x");
    tooFew[13] = 9;  // NOAR
    std::string shortLength = b::textRecord(h, "x");
    // The low byte of the length field. A length of 5 is less than the header itself takes, while
    // the buffer handed in still has its full size, so the decoder has to compare the two before
    // it reads on.
    shortLength[3] = 5;
    Collector c;
    c.feed(tooFew);
    c.feed(shortLength);
    ASSERT_EQ(2u, c.records.size());
    EXPECT_EQ(RecordError::MalformedArguments, c.records[0].error);
    EXPECT_EQ(RecordError::MalformedArguments, c.records[1].error);
}

// What dlt-convert shows whole, the decoder shows too: messages of a kind it does not know (as
// their header fields and raw payload, counted as such), bools of integer length, 128-bit values.
TEST(DltDecoder, MessagesOfUnknownKindsAreShownRawAndCounted) {
    b::Header h;
    // The byte holds the verbose flag in bit 0, the type in bits 1 to 3 and the info in bits 4 to
    // 7. 0x71 is thus verbose, type 0, info 7; 0x1b is verbose, type 5, info 1; 0x0c is
    // non-verbose, type 6, info 0.
    auto withMsin = [&](uint8_t msin) {
        std::string m = b::message(h, {b::str("x")});
        m[12] = static_cast<char>(msin);
        return m;
    };
    const struct {
        const char* what;
        std::string message;
        const char* payload;
        const char* json;  // part of the JSON line
    } cases[] = {
        {"log level 0", withMsin(0x01), "[type 0 info 0, verbose, 1 argument] 00 02 00 00 01 00 78",
         "\"type\":\"log\",\"info\":0,\"text\":\"[type 0 info 0"},
        {"log level 7", withMsin(0x71), "[type 0 info 7, verbose, 1 argument] 00 02 00 00 01 00 78",
         "\"type\":\"log\",\"info\":7,"},
        {"message type 5", withMsin(0x1b),
         "[type 5 info 1, verbose, 1 argument] 00 02 00 00 01 00 78", "\"type\":\"5\",\"info\":1,"},
        {"non-verbose type 6", withMsin(0x0c), "[type 6 info 0, non-verbose] 00 02 00 00 01 00 78",
         "\"type\":\"6\",\"info\":0,"},
    };
    for (const bool stored : {false, true}) {
        for (const auto& k : cases) {
            const std::string after = b::textRecord(h, "after");
            const std::string input =
                stored ? b::stored(k.message) + b::stored(after) : k.message + after;
            Collector c;
            c.run(input,
                  stored ? StreamSplitter::Framing::Storage : StreamSplitter::Framing::Stream);
            // The second record shows that the splitter goes on after a message of unknown kind
            // and does not take it for junk: its framing is in order, and the decoder alone
            // objects to its kind.
            ASSERT_EQ(2u, c.records.size()) << k.what;
            EXPECT_TRUE(c.problems.empty()) << k.what;
            EXPECT_EQ(RecordError::UnknownKind, c.records[0].error) << k.what;
            EXPECT_EQ(k.payload, c.records[0].payload) << k.what;
            // A dash stands where the level would be. The raw bytes are the whole payload: the
            // type info 0x200 of a string, its length 1 as 16 bits, and 0x78 for the "x".
            EXPECT_EQ("0.1000 ECU9 TAPP CTX1 - " + std::string(k.payload) + "\n", c.records[0].line)
                << k.what;
            EXPECT_NE(std::string::npos, c.records[0].json.find(k.json)) << c.records[0].json;
            EXPECT_EQ("after", c.records[1].payload);
        }
    }
}

TEST(DltDecoder, WideValuesAndBoolsOfIntegerLengthShowWhole) {
    // The bytes 00 to 0f, each different, so that the expected strings show in which order they
    // were read. Without a coding a 128-bit value is shown byte by byte as sent; with one it is a
    // number, highest digit first, which turns the little-endian bytes around.
    std::string counting;
    for (int i = 0; i < 16; ++i)
        counting += static_cast<char>(i);
    const struct {
        const char* what;
        uint32_t typeInfo;
        std::string value;
        bool bigEndian;
        const char* shown;
    } cases[] = {
        {"unsigned 128 bits", 0x45, counting, false,
         "00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f"},
        {"signed 128 bits", 0x25, std::string(16, '\xff'), false,
         "ff ff ff ff ff ff ff ff ff ff ff ff ff ff ff ff"},
        {"hex coded, little endian", 0x45 | 2 << 15, counting, false,
         "0x0f0e0d0c0b0a09080706050403020100"},
        {"hex coded, big endian", 0x45 | 2 << 15, counting, true,
         "0x000102030405060708090a0b0c0d0e0f"},
        {"binary coded", 0x45 | 3 << 15, std::string(15, '\0') + "\x05", true,
         "0b0000 0000 0000 0000 0000 0000 0000 0000 0000 0000 0000 0000 0000 0000 0000 0000 "
         "0000 0000 0000 0000 0000 0000 0000 0000 0000 0000 0000 0000 0000 0000 0000 0101"},
        {"float 128 bits", 0x85, counting, false,
         "00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f"},
        {"bool of 16 bits", 0x12, std::string("\x01\x00", 2), false, "1"},
        {"bool of 32 bits, false", 0x13, std::string(4, '\0'), false, "0"},
    };
    for (const auto& k : cases) {
        std::string argument;
        b::le32(argument, k.typeInfo);
        // The type info has to be in the byte order of the message, so it is written a second time
        // for big-endian cases. The value is given in the table as it goes over the wire and is
        // not turned.
        if (k.bigEndian) {
            argument.clear();
            b::be32(argument, k.typeInfo);
        }
        argument += k.value;
        b::Header h;
        std::string m = b::message(h, {argument});
        // Bit 1 of the first header byte says that the payload is big-endian. It is set after the
        // message is built and changes neither its length nor the order of the header's own
        // fields.
        if (k.bigEndian)
            m[0] = static_cast<char>(m[0] | 0x02);
        Collector c;
        c.run(b::stored(m), StreamSplitter::Framing::Storage);
        ASSERT_EQ(1u, c.records.size()) << k.what;
        EXPECT_EQ(RecordError::None, c.records[0].error) << k.what;
        EXPECT_EQ(k.shown, c.records[0].payload) << k.what;
    }
}

// The text form escapes the backslash too, so that an escape and what it stands for never look
// alike; JSON holds the strings as they were sent, escaped only as JSON escapes.
TEST(RecordFormat, TextEscapesTheBackslashAndJsonHoldsWhatWasSent) {
    b::Header h;
    Collector c;
    c.feed(b::message(h, {b::str("C:\\temp")}));
    c.feed(b::message(h, {b::str("C:\temp")}));
    c.feed(b::textRecord(h, "C:\\temp"));
    c.feed(b::announcement(h, "tab\tname", "CTX1"));
    ASSERT_EQ(4u, c.records.size());
    // The first message holds a backslash and a "t", the second a tab. Without escaping the
    // backslash both would be shown as C:\temp; with it the first gets two backslashes and the
    // second one.
    EXPECT_EQ("C:\\\\temp", c.records[0].payload);
    EXPECT_EQ("C:\\temp", c.records[1].payload);
    EXPECT_NE(c.records[0].payload, c.records[1].payload);
    EXPECT_EQ("C:\\\\temp", c.records[2].payload);
    // JSON has the same two escapes by its own rules, applied once to what was sent and not to the
    // text form, which would double the backslashes again.
    EXPECT_NE(std::string::npos, c.records[0].json.find("\"text\":\"C:\\\\temp\""));
    EXPECT_NE(std::string::npos, c.records[1].json.find("\"text\":\"C:\\temp\""));
    EXPECT_NE(std::string::npos, c.records[2].json.find("\"text\":\"C:\\\\temp\""));
    EXPECT_NE(std::string::npos,
              c.records[3].json.find("\"text\":\"context tab\\tname id CTX1 mask 0x0d0f\""));
    EXPECT_EQ("context tab\\tname id CTX1 mask 0x0d0f", c.records[3].payload);
}

TEST(RecordFormat, JsonLinesTellStorageTimeCounterTypeProcessThreadFileAndOffset) {
    b::Header h;
    h.counter = 7;
    b::TenderFields t;
    t.pid = 4321;
    t.tid = 8765;
    std::string control = b::message(h, {std::string("\x03\x00\x00\x00\x00", 5)});
    control[12] = 0x26;  // non-verbose, control, response
    // The first storage time is a wall clock time and is printed as one in UTC; the second, 4290 s
    // and 5 microseconds, is far too small for that and stays a number of seconds, 4290.000005.
    const std::string first = b::stored(b::textRecord(h, "wall clock", {}, t), 1700000000, 123456);
    const std::string second = b::stored(b::textRecord(h, "since boot"), 4290, 5);
    Collector c;
    c.source.file = "in.dlt";
    c.run(first + second + b::stored(control), StreamSplitter::Framing::Storage);
    ASSERT_EQ(3u, c.records.size());
    EXPECT_NE(std::string::npos,
              c.records[0].json.find(",\"storage_time\":\"2023-11-14T22:13:20.123456Z\","
                                     "\"counter\":7,\"pid\":4321,\"tid\":8765,\"file\":\"in.dlt\","
                                     "\"offset\":0}\n"))
        << c.records[0].json;
    EXPECT_NE(std::string::npos, c.records[1].json.find(",\"storage_time\":4290.000005,"))
        << c.records[1].json;
    EXPECT_NE(std::string::npos,
              c.records[1].json.find(",\"offset\":" + std::to_string(first.size()) + "}"));
    EXPECT_NE(std::string::npos, c.records[2].json.find(",\"type\":\"control\","))
        << c.records[2].json;
    // A control message has no log level and carries no tender, so level and process id are left
    // out of the line rather than filled with a default.
    EXPECT_EQ(std::string::npos, c.records[2].json.find("\"level\""));
    EXPECT_EQ(std::string::npos, c.records[2].json.find("\"pid\""));
}

// A filter that leaves a record out spares its payload: no inflating, no decoding. Thread
// names are learnt all the same.
TEST(DltDecoder, RecordsAFilterLeavesOutAreNotDecoded) {
    class KeepApp : public RecordFilter {
    public:
        bool wanted(const Record& r) const override { return r.header.app.view() == "KEEP"; }
    } filter;
    b::Header skip;
    skip.app = "SKIP";
    b::Header keep;
    keep.app = "KEEP";
    b::TenderFields zlib;
    zlib.compression = 1;
    b::TenderFields worker;
    worker.tid = 4242;
    std::string corrupt = b::zlibCompress(b::perfLog(40));
    corrupt[corrupt.size() / 2] ^= 0x55;
    Collector c;
    // The filter is handed over by address. It is declared before the Collector and so outlives
    // the decoder that holds on to it.
    c.decoder.setFilter(&filter);
    std::vector<bool> filtered;
    c.feed(b::binaryRecord(skip, b::kPerfLogId, corrupt, zlib));
    // 50 MiB are beyond the 16 MiB to which a payload may be inflated, so this record, like the
    // one with the damaged byte, would carry an error if it were decoded.
    c.feed(
        b::binaryRecord(skip, b::kPerfLogId, b::zlibCompress(std::string(50u << 20, 'x')), zlib));
    c.feed(b::binaryRecord(skip, b::kThreadNameId, b::threadName(100, 4242, "worker")));
    c.feed(b::textRecord(keep, "kept", {}, worker));
    // Records left out by the filter still reach the sink, with their type name and no error. That
    // the first two show none is the proof that they were not inflated. The thread name comes from
    // application SKIP and is applied to a record of KEEP.
    ASSERT_EQ(4u, c.records.size());
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(RecordError::None, c.records[i].error) << i;
        EXPECT_EQ("NPerfLog.PerfLog", c.records[i].payload) << i;
    }
    EXPECT_EQ("worker", c.records[3].thread);
}

// One payload costs bounded output and work whatever it holds: the text is cut at its bound
// with a note, JSON leaves the fields out, and the memory stays bounded.
TEST(ProtobufForms, HostilePayloadsAreCutAtTheirBounds) {
    // The schema is taken by its position in the list; the assertion below stops the test if the
    // list has changed.
    const MessageSchema& perf = *builtinSchemas()[3];
    ASSERT_STREQ("NPerfLog.PerfLog", perf.fullName);
    const std::string tiny = b::pbVarint(1, 0);
    // An item is field 2 and a lookup field 1, so item followed by lookup is out of field order
    // each time it is repeated. This drives the printers onto the path that has to sort the
    // fields.
    const std::string item = b::pbBytes(2, b::pbVarint(1, 1));
    const std::string lookup = b::pbBytes(1, b::pbVarint(1, 1));
    const struct {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"tiny unknown fields", qel::test::hostile::repeated(tiny, 15u << 20)},
        {"known fields out of order", qel::test::hostile::repeated(item + lookup, 15u << 20)},
        {"99 nested groups",
         qel::test::hostile::nestedGroups(qel::test::hostile::repeated(tiny, 15u << 20), 99)},
        {"valid items in order", qel::test::hostile::repeated(item, 15u << 20)},
    };
    // Peak memory belongs to the whole process, and other tests here handle buffers of up to 200
    // MiB. A child process with its peak reset measures the printers by themselves.
    const ChildResult r = runInChild([&] {
        resetPeakMemory();
        const long before = memoryKb();
        for (const auto& k : cases) {
            PrintBounds text;
            std::string out;
            // Reaching the bound is not a failure: the call returns true and sets cut in the
            // bounds it was given. Text and JSON each get bounds of their own, so the mark of the
            // first cannot pass for that of the second.
            EXPECT_TRUE(appendProtobufText(perf, k.bytes, out, &text)) << k.what;
            EXPECT_TRUE(text.cut) << k.what;
            EXPECT_LE(out.size(), text.maxOutput) << k.what;
            PrintBounds json;
            out.clear();
            EXPECT_TRUE(appendProtobufJson(perf, k.bytes, out, &json)) << k.what;
            EXPECT_TRUE(json.cut) << k.what;
        }
        // Each case's input stays; what the printers held on top of it counts.
        long held = peakMemoryKb() - before;
        for (const auto& k : cases)
            held -= static_cast<long>(k.bytes.size() >> 10);
        // The figures are in KB, so the limit is 100 MiB, and they are compared only where the
        // build makes peak memory meaningful.
        if (qel::test::kPeakMemoryMeaningful) {
            EXPECT_LT(held, 100 * 1024);
        }
        return 0;
    });
    EXPECT_EQ(0, r.status) << r.out << r.err;
}

// Protobuf text and JSON forms, as protobuf's own printers write them (TextFormat::Printer in
// single-line mode with UTF-8 kept; MessageToJsonString with the original field names).
TEST(ProtobufForms, MatchTheProtobufPrinters) {
    const MessageSchema* threadName = nullptr;
    const MessageSchema* item = nullptr;
    const MessageSchema* buffer = nullptr;
    // The schemas are found by name, so this test does not depend on their order in the list.
    for (const MessageSchema* s : builtinSchemas()) {
        const std::string name = s->fullName;
        if (name == "NThreadName.ThreadName")
            threadName = s;
        else if (name == "NPerfLog.Item")
            item = s;
        else if (name == "NAllocStatisticLog.AllocStatisticBuffer")
            buffer = s;
    }
    ASSERT_TRUE(threadName && item && buffer);
    double third = 1.0 / 3;
    uint64_t thirdBits;
    // The field is a double but is sent as 64 fixed bits, so the pattern is copied out of the
    // value and not converted.
    memcpy(&thirdBits, &third, 8);
    const struct {
        const char* what;
        const MessageSchema* schema;
        std::string bytes;
        const char* text;
        const char* json;
    } cases[] = {
        {"plain", threadName, b::threadName(1, 2, "w"), "pid: 1 tid: 2 name: \"w\"",
         "{\"pid\":1,\"tid\":2,\"name\":\"w\"}"},
        {"empty", threadName, "", "", "{}"},
        {"escapes", threadName, b::pbBytes(3, "a\"b\\c\n\x01\x7f<'\xc3\xbc"),
         "name: \"a\\\"b\\\\c\\n\\001\\177<\\'\xc3\xbc\"",
         "{\"name\":\"a\\\"b\\\\c\\n\\u0001\\u007f\\u003c'\xc3\xbc\"}"},
        {"last value wins, in field order", threadName,
         b::pbVarint(2, 5) + b::pbVarint(1, 1) + b::pbVarint(2, 6), "pid: 1 tid: 6",
         "{\"pid\":1,\"tid\":6}"},
        {"unknown fields after the known ones, in wire order", threadName,
         b::pbVarint(101, 7) + b::pbFixed32(97, 0x04030201) + b::pbVarint(1, 3) +
             b::pbFixed64(96, 0x0807060504030201ULL) + b::pbBytes(98, b::pbVarint(1, 1)) +
             b::pbBytes(99, std::string("ab\0", 3)),
         "pid: 3 101: 7 97: 0x04030201 96: 0x0807060504030201 98 { 1: 1 } 99: \"ab\\000\"",
         "{\"pid\":3}"},
        {"closed enum: unknown values are unknown fields", item,
         b::pbVarint(1, 9) + b::pbVarint(3, static_cast<uint64_t>(-2)), "id: -2 1: 9",
         "{\"id\":-2}"},
        {"64-bit numbers and doubles", item,
         b::pbVarint(1, 5) + b::pbVarint(2, 18446744073709551615ULL) + b::pbFixed64(7, thirdBits),
         "type: FREQUENCY timestamp_us: 18446744073709551615 frequency_hz: 0.33333333333333331",
         "{\"type\":\"FREQUENCY\",\"timestamp_us\":\"18446744073709551615\","
         "\"frequency_hz\":0.33333333333333331}"},
        {"enum by name", buffer, b::pbBytes(1, "GlobalAlloc") + b::pbVarint(15, 2),
         "name: \"GlobalAlloc\" kind: ABSOLUTE",
         "{\"name\":\"GlobalAlloc\",\"kind\":\"ABSOLUTE\"}"},
    };
    // Text keeps unknown fields, after the known ones, while JSON drops them. Unknown bytes are
    // shown as a message if they can be read as one: 08 01 becomes { 1: 1 }, but "ab" and a zero
    // cannot and stay a string. JSON puts 64-bit numbers in quotes, so that readers which hold
    // numbers as doubles do not round them.
    for (const auto& c : cases) {
        std::string text, json;
        EXPECT_TRUE(appendProtobufText(*c.schema, c.bytes, text)) << c.what;
        EXPECT_EQ(c.text, text) << c.what;
        EXPECT_TRUE(appendProtobufJson(*c.schema, c.bytes, json)) << c.what;
        EXPECT_EQ(c.json, json) << c.what;
    }
}

TEST(ProtobufForms, FieldOrderOnTheWireDoesNotChangeThem) {
    // Serializers write fields in number order, which is printed in one pass; any other order
    // takes the sorting path, which must print the same.
    const MessageSchema& perf = *builtinSchemas()[3];
    const std::string lookup = b::pbBytes(1, b::pbVarint(1, 7) + b::pbBytes(2, "m"));
    const std::string item1 = b::pbBytes(2, b::pbVarint(1, 2) + b::pbVarint(2, 10));
    // The fields inside this item are in reverse order even in the canonical message, so the
    // expected text, with the type first, already needs sorting one level down.
    const std::string item2 = b::pbBytes(2, b::pbVarint(2, 20) + b::pbVarint(1, 3));
    const std::string canonical = lookup + item1 + item2;
    std::string text, json;
    ASSERT_TRUE(appendProtobufText(perf, canonical, text));
    ASSERT_TRUE(appendProtobufJson(perf, canonical, json));
    EXPECT_EQ(
        "lookups { id: 7 name: \"m\" } items { type: START timestamp_us: 10 } items { type: END "
        "timestamp_us: 20 }",
        text);
    // The lookup moves while item1 stays ahead of item2: the order of elements of one repeated
    // field is part of the content, and exchanging them would rightly change the output.
    for (const std::string& reordered : {item1 + lookup + item2, item1 + item2 + lookup}) {
        std::string t, j;
        ASSERT_TRUE(appendProtobufText(perf, reordered, t));
        ASSERT_TRUE(appendProtobufJson(perf, reordered, j));
        EXPECT_EQ(text, t);
        EXPECT_EQ(json, j);
    }
}

TEST(ProtobufForms, InvalidAndHostileBytesAreRefusedWithoutHarm) {
    const MessageSchema& perf = *builtinSchemas()[3];
    ASSERT_STREQ("NPerfLog.PerfLog", perf.fullName);
    // Unknown data nested far deeper than any printer goes.
    std::string deep = b::pbVarint(1, 1);
    for (int i = 0; i < 5000; ++i)
        deep = b::pbBytes(9, deep);
    std::string deepGroups;
    for (int i = 0; i < 5000; ++i)
        deepGroups += '\x4b';  // start group 9
    const std::string cases[] = {
        "\x08",                      // cut varint
        "\x0a\x05\x01",              // length beyond the end
        std::string("\x00\x01", 2),  // field number 0
        "\x0f\x01",                  // wire type 7
        "\x4b\x08\x01",              // group without its end
        "\x4c",                      // end group without a start
        "\x12\x03\x08\x80\x80",      // an item that is not a message
        deepGroups,
    };
    // Both printers must refuse by their return value. What a refused call leaves in out is not
    // looked at, so the two can share the string.
    for (const auto& bytes : cases) {
        std::string out;
        EXPECT_FALSE(appendProtobufText(perf, bytes, out));
        EXPECT_FALSE(appendProtobufJson(perf, bytes, out));
    }
    std::string text;
    // The deep message is accepted, as its outermost field is well formed. Just the beginning of
    // the output is compared, since the depth at which the printer stops opening levels is its own
    // affair.
    EXPECT_TRUE(appendProtobufText(perf, deep, text));
    EXPECT_EQ(0u, text.find("9 { 9 { 9 {"));
}

TEST(RecordFormat, TextAndJsonLines) {
    Collector c;
    b::Header h;
    h.timestamp = 123456789;
    b::TenderFields t;
    t.tid = 77;
    c.feed(b::announcement(h, "app::Ctx", "CTX1"));
    c.feed(b::binaryRecord(h, b::kThreadNameId, b::threadName(100, 77, "io\tthread")));
    c.feed(b::textRecord(h, "line one\nline two \"quoted\" \xff", "why", t));
    ASSERT_EQ(3u, c.records.size());
    // 123456789 tenths of a millisecond are printed as 12345.6789 seconds. The announcement itself
    // goes under its id CTXT, which has no name, so the id takes the place of the name.
    EXPECT_EQ("12345.6789 ECU9 TAPP CTXT info context app::Ctx id CTX1 mask 0x0d0f\n",
              c.records[0].line);
    EXPECT_EQ(
        "12345.6789 ECU9 TAPP app::Ctx debug [io\\tthread] line one\\nline two \"quoted\" "
        "\xff [note: why]\n",
        c.records[2].line);
    // The byte 0xff is not valid UTF-8. The text line passes it through as it is, but JSON has to
    // be valid, so there it becomes the replacement character, ef bf bd. The context is given by
    // name and by id, for readers that join records on the id.
    EXPECT_EQ(
        "{\"time\":12345.6789,\"ecu\":\"ECU9\",\"app\":\"TAPP\",\"context\":\"app::Ctx\","
        "\"context_id\":\"CTX1\",\"level\":\"debug\",\"thread\":\"io\\tthread\","
        "\"text\":\"line one\\nline two \\\"quoted\\\" \xef\xbf\xbd\",\"note\":\"why\","
        "\"counter\":0,\"pid\":100,\"tid\":77,\"offset\":0}\n",
        c.records[2].json);
    // Two thread ids appear: 77 in the fields is the thread being named, 200 at the end is the one
    // that sent the record. The sender has no name, so there is no thread entry in this line.
    EXPECT_EQ(
        "{\"time\":12345.6789,\"ecu\":\"ECU9\",\"app\":\"TAPP\",\"context\":\"app::Ctx\","
        "\"context_id\":\"CTX1\",\"level\":\"debug\",\"message\":\"NThreadName.ThreadName\","
        "\"fields\":{\"pid\":100,\"tid\":77,\"name\":\"io\\tthread\"},\"counter\":0,"
        "\"pid\":100,\"tid\":200,\"offset\":0}\n",
        c.records[1].json);
}

}  // namespace
