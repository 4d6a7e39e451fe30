// The decoding behind the dlt-viewer plugin, without the viewer: files read once, messages then
// shown one by one in any order, as the viewer asks for them, and the same result as the
// decoding library gives in sequence (what qel-dlt-decode prints).
#include <fcntl.h>
#include <unistd.h>

#include <dirent.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <zlib.h>

#include "ViewerDecoder.h"
#include "dltdecode/Decoder.h"
#include "dltdecode/Format.h"
#include "dltdecode/StreamSplitter.h"
#include "dltdecode/TypeRegistry.h"
#include "support/ChildProcess.h"
#include "support/DltBuilder.h"
#include "support/TempDir.h"
#include "tools/HostileInputs.h"
#include "tools/PeakMemory.h"

namespace {

namespace b = qel::test::build;
using qel::test::TempDir;
using qel::tools::dltdecode::Decoder;
using qel::tools::dltdecode::RawMessage;
using qel::tools::dltdecode::Record;
using qel::tools::dltdecode::RecordError;
using qel::tools::dltdecode::RecordSink;
using qel::tools::dltdecode::TypeRegistry;
using qel::tools::viewer::ViewedMessage;
using qel::tools::viewer::ViewerDecoder;

// Each call builds its own registry. Nothing is shared between the decoders under test, yet they
// all know the same types.
std::shared_ptr<const TypeRegistry> builtinTypes() {
    return std::make_shared<TypeRegistry>(TypeRegistry::withBuiltinTypes());
}

// The fragments of `data` as the writer sends them, by index.
std::vector<std::string> fragments(const b::Header& h, const std::string& data, size_t count,
                                   uint32_t fragmentId, bool compressed) {
    // The chunk size is rounded up so that `count` pieces cover all of `data`: 10 bytes in 3
    // pieces gives chunks of 4, so the pieces hold 4, 4 and 2 bytes. `count` must not be zero, and
    // `data` must be long enough that the last piece still starts inside it: 5 bytes in 4 pieces
    // would start the last one at 6, where `substr` throws.
    std::vector<std::string> out;
    const size_t chunk = (data.size() + count - 1) / count;
    for (size_t i = 0; i < count; ++i) {
        b::TenderFields t;
        t.count = static_cast<int64_t>(count);
        t.index = static_cast<int64_t>(i);
        t.fragmentId = fragmentId;
        // This only marks the record. The caller has to compress the whole data before it is cut
        // up, and every fragment of the set then carries the mark.
        if (compressed)
            t.compression = 1;
        out.push_back(b::binaryRecord(h, b::kPerfLogId, data.substr(i * chunk, chunk), t));
    }
    return out;
}

// Puts the messages one after another in storage form. Tests write this form to disk but hand the
// bare messages to `view`, so the bytes shown are not framed like the bytes read.
std::string storedFile(const std::vector<std::string>& messages) {
    std::string file;
    for (const auto& m : messages)
        file += b::stored(m);
    return file;
}

// Passes the bytes alone, with no index or file position, so a decoder can only tell from the
// content which message of the file is being asked for.
ViewedMessage view(const ViewerDecoder& decoder, const std::string& message) {
    return decoder.view(reinterpret_cast<const uint8_t*>(message.data()), message.size());
}

// A decoder that has read `messages` from a file in `dir`.
std::unique_ptr<ViewerDecoder> reading(const TempDir& dir, const std::vector<std::string>& messages,
                                       const std::string& name = "in.dlt") {
    // A failed read is reported but does not stop the test, and the decoder is returned either
    // way. The file stays in `dir`, which has to outlive the calls to `view`, because fragment
    // sets are read back from the file when shown.
    auto decoder = std::make_unique<ViewerDecoder>(builtinTypes());
    std::string error;
    EXPECT_TRUE(decoder->addFile(dir.write(name, storedFile(messages)), error)) << error;
    return decoder;
}

TEST(ViewerDecoder, NamesFromTheWholeFileWhicheverMessageIsShownFirst) {
    TempDir dir("qel-viewer");
    b::Header h;
    const std::vector<std::string> messages = {
        b::textRecord(h, "before the announcement"),
        b::binaryRecord(h, b::kThreadNameId, b::threadName(100, 200, "worker")),
        b::announcement(h, "app::Thing", "CTX1", 0xd1f),
        b::textRecord(h, "limited", "LimitByCount(10)"),
    };
    // The first text record stands ahead of both the thread name and the context announcement. It
    // can only show them because reading the file collects the names before anything is viewed.
    const auto decoder = reading(dir, messages);
    // Counts 3, 2, 1, 0: the test comes before the decrement, so the unsigned index never wraps
    // inside the loop. Going backwards also shows that viewing order has no influence on names.
    for (size_t i = messages.size(); i-- > 0;) {
        const ViewedMessage v = view(*decoder, messages[i]);
        EXPECT_TRUE(v.ours) << i;
        EXPECT_EQ(std::string::npos, v.payload.find("3770892856")) << v.payload;
    }
    const ViewedMessage first = view(*decoder, messages[0]);
    EXPECT_EQ("app::Thing", first.context);
    EXPECT_EQ("[worker] before the announcement", first.payload);
    EXPECT_EQ("0.1000 ECU9 TAPP app::Thing debug [worker] before the announcement", first.line);
    EXPECT_EQ("[worker] limited [note: LimitByCount(10)]", view(*decoder, messages[3]).payload);
    // An announcement is a message too, with a context id of its own that nobody announced, so its
    // context is empty while its payload names another one. The mask is padded to four digits:
    // 0xd1f is shown as 0x0d1f.
    const ViewedMessage announcement = view(*decoder, messages[2]);
    EXPECT_EQ("", announcement.context);  // the announcement's own context id is CTXT
    EXPECT_EQ("[worker] context app::Thing id CTX1 mask 0x0d1f", announcement.payload);
    EXPECT_EQ("[worker] NThreadName.ThreadName {pid: 100 tid: 200 name: \"worker\"}",
              view(*decoder, messages[1]).payload);
    EXPECT_EQ(
        "4 messages in 1 file, 1 context announcement, 1 thread name, 0 fragment sets reassembled",
        decoder->statistics().summary());
}

TEST(ViewerDecoder, FragmentSetsShowWholeAtTheFragmentThatCompletedThem) {
    TempDir dir("qel-viewer");
    b::Header h;
    h.ctid = "KPI1";
    // The data is compressed first and cut afterwards, so no piece can be inflated alone; the text
    // only appears once all three are joined in index order.
    const auto pieces = fragments(h, b::zlibCompress(b::perfLog(40)), 3, 0xabcd, true);
    // Out of index order and interleaved with another record, as the decoder allows.
    const std::vector<std::string> messages = {pieces[1], pieces[0], b::textRecord(h, "between"),
                                               pieces[2]};
    const auto decoder = reading(dir, messages);
    // The last fragment first, before the viewer ever asked for the others, and again.
    for (int round = 0; round < 2; ++round) {
        // What counts is the place in the file: this fragment is the last of its set to arrive, so
        // it shows the whole, and the other two show only their position in the set.
        const ViewedMessage whole = view(*decoder, pieces[2]);
        EXPECT_TRUE(whole.ours);
        EXPECT_EQ(b::perfLogText(40), whole.payload);
        EXPECT_EQ("fragment 1 of 3 of NPerfLog.PerfLog", view(*decoder, pieces[1]).payload);
        EXPECT_EQ("fragment 0 of 3 of NPerfLog.PerfLog", view(*decoder, pieces[0]).payload);
        EXPECT_EQ("between", view(*decoder, messages[2]).payload);
    }
    // Two rounds of viewing leave the counts as the reading set them: one complete set, not one
    // for each time it was shown.
    EXPECT_EQ(1u, decoder->statistics().completeSets);
    EXPECT_EQ(0u, decoder->statistics().openSets);
}

TEST(ViewerDecoder, BrokenRecordsAreMarked) {
    b::Header h;
    const std::string whole = b::perfLog(30);
    b::TenderFields zlib;
    zlib.compression = 1;
    b::Header later = h;
    // Timestamps count tenths of a millisecond, so 60000 of them make six seconds.
    later.timestamp = h.timestamp + 60000;  // six seconds on: the set before has timed out
    const auto open = fragments(h, whole, 3, 1, false);
    const auto timedOut = fragments(h, whole, 3, 2, false);
    const auto doubled = fragments(h, whole, 3, 3, false);
    // Same set id, count and index as `doubled[0]`, but the extra leading byte shifts the content.
    // An exact repeat is tolerated, whereas different bytes at a taken index are an error.
    const std::string otherFirst = fragments(h, "x" + whole, 3, 3, false)[0];
    // In each case `shown` is one of the messages in `file`, and the error is expected on that
    // message. Sizes in the errors are those of the data as received: "not zlib" is 8 bytes.
    const struct {
        const char* what;
        std::vector<std::string> file;
        std::string shown;  // the message asked for
        std::string payload;
    } cases[] = {
        {"a set still open at the end",
         {open[0], open[1]},
         open[1],
         "fragment 1 of 3 of NPerfLog.PerfLog [error: incomplete fragment set: 2 of 3 fragments so "
         "far]"},
        {"a set that timed out",
         {timedOut[0], b::textRecord(later, "later")},
         timedOut[0],
         "fragment 0 of 3 of NPerfLog.PerfLog [error: incomplete fragment set: 1 of 3 fragments "
         "(timed out)]"},
        {"a fragment sent twice",
         {doubled[0], doubled[0], doubled[1], doubled[2]},
         doubled[0],
         "fragment 0 of 3 of NPerfLog.PerfLog"},
        {"a fragment sent twice completes its set",
         {doubled[0], doubled[0], doubled[1], doubled[2]},
         doubled[2],
         b::perfLogText(30)},
        {"another fragment of the same index",
         {doubled[0], otherFirst, doubled[1], doubled[2]},
         otherFirst,
         "fragment 0 of 3 of NPerfLog.PerfLog [error: duplicate fragment 0 of 3]"},
        {"compressed data that does not inflate",
         {b::binaryRecord(h, b::kPerfLogId, "not zlib", zlib)},
         b::binaryRecord(h, b::kPerfLogId, "not zlib", zlib),
         "NPerfLog.PerfLog [error: corrupt compressed data (8 bytes)]"},
        {"an unknown type",
         {b::binaryRecord(h, 0x12345678, "abc")},
         b::binaryRecord(h, 0x12345678, "abc"),
         "message 0x12345678, 3 bytes"},
        {"a tender that is no DltTender",
         {b::message(h, {b::str("text"), b::uint32(b::kTenderId), b::raw("\xff")})},
         b::message(h, {b::str("text"), b::uint32(b::kTenderId), b::raw("\xff")}),
         "text [error: invalid tender]"},
        {"a payload that is no message of its type",
         {b::binaryRecord(h, b::kPerfLogId, "\x0a\x05x")},
         b::binaryRecord(h, b::kPerfLogId, "\x0a\x05x"),
         "NPerfLog.PerfLog [error: invalid NPerfLog.PerfLog data (3 bytes)]"},
    };
    for (const auto& c : cases) {
        // Each case gets its own directory and decoder. Several cases use the same fragment ids,
        // and in a shared decoder their sets would run into each other.
        TempDir dir("qel-viewer");
        const auto decoder = reading(dir, c.file);
        const ViewedMessage v = view(*decoder, c.shown);
        // A broken record still belongs to this decoder: it is shown with an error rather than
        // left to the viewer.
        EXPECT_TRUE(v.ours) << c.what;
        EXPECT_EQ(c.payload, v.payload) << c.what;
    }
}

TEST(ViewerDecoder, MessagesOfOtherWritersAreLeftAlone) {
    TempDir dir("qel-viewer");
    b::Header h;
    std::string nonVerbose = b::message(h, {b::uint32(42)});
    // Index 12 holds because the standard header here takes 4 bytes plus two optional fields of 4
    // bytes each. A builder that wrote more or fewer of those fields would move MSIN, and this
    // line would change some other byte.
    nonVerbose[12] &= ~0x01;  // MSIN without the verbose bit
    const std::vector<std::string> foreign = {
        b::message(h, {b::str("libdlt says"), b::sint32(-5)}),
        b::message(h, {b::uint32(b::kTenderId)}),  // a tender type id alone is no tender pair
        nonVerbose,
        std::string("\x01\x02", 2),
    };
    // The foreign messages are in the file as well, so this also checks that reading gets past
    // them, including the last one, whose two bytes are too short for a header.
    const auto decoder = reading(dir, foreign);
    for (const auto& m : foreign)
        EXPECT_FALSE(view(*decoder, m).ours);
}

// What the decoding library makes of each message in sequence: the line of the message's own
// record (for the fragment that completes a set, the whole), as qel-dlt-decode prints it.
class SequenceLines : public RecordSink {
public:
    // Fills `lines` with one entry per message, so `lines[i]` belongs to `messages[i]`. The
    // decoder calls back into `onRecord` while this constructor is still running, which works
    // because all members are built before the body starts.
    explicit SequenceLines(const std::vector<std::string>& messages) : m_Decoder(builtinTypes()) {
        for (const auto& m : messages) {
            // Without this, a message that yields no record would inherit the line of the one
            // before it.
            m_Line.clear();
            RawMessage raw;
            raw.data = reinterpret_cast<const uint8_t*>(m.data());
            raw.size = m.size();
            m_Decoder.decode(raw, *this);
            lines.push_back(m_Line);
        }
    }
    // One message can bring more than one record. Reports of other sets left incomplete are
    // skipped, as they would otherwise replace the line of the message being decoded.
    void onRecord(const Record& r) override {
        if (r.error == RecordError::IncompleteSet)
            return;
        m_Line.clear();
        m_Fragment = r.kind == qel::tools::dltdecode::RecordKind::Fragment;
        qel::tools::dltdecode::appendTextLine(r, m_Line);
        // Drops the line end, which `ViewedMessage::line` does not have.
        m_Line.pop_back();
        if (m_Fragment)
            m_Line.clear();
    }
    std::vector<std::string> lines;  // empty for fragments, which the tool does not print

private:
    Decoder m_Decoder;
    std::string m_Line;
    bool m_Fragment = false;
};

TEST(ViewerDecoder, ShowsWhatTheDecoderShowsInSequenceInAnyOrder) {
    TempDir dir("qel-viewer");
    b::Header h;
    b::Header other = h;
    other.app = "OTHR";
    other.ctid = "CTX2";
    const std::string foreign = b::message(h, {b::str("foreign"), b::uint32(9)});
    // Names before the records they name, as the library writes them: in sequence, a name
    // holds only from its announcement on.
    b::TenderFields named;
    // Thread 201 is the one named "main" below. Only this record uses it, so a name applied to the
    // wrong thread would show up as a differing line.
    named.tid = 201;
    std::vector<std::string> messages = {
        b::announcement(h, "one::Context", "CTX1"),
        b::announcement(other, "two::Context", "CTX2"),
        b::binaryRecord(h, b::kThreadNameId, b::threadName(100, 201, "main")),
        b::textRecord(h, "text \xc3\xbc with a newline\nand a tab\t", {}, named),
        b::textRecord(other, "other app", "a note"),
        foreign,
        b::binaryRecord(h, b::kPerfLogId, b::zlibCompress(b::perfLog(3)),
                        b::TenderFields{100, 200, -1, -1, -1, 1}),
    };
    for (const auto& f : fragments(other, b::zlibCompress(b::perfLog(200)), 4, 77, true))
        messages.push_back(f);
    // Each insertion goes to index 4, ahead of the previous one, so fragment 1 ends up at 4 and
    // fragment 0 at 5. This set is therefore completed by its fragment 0. Index 4 also keeps the
    // naming records, at 0 to 2, in front.
    for (const auto& f : fragments(h, b::perfLog(50), 2, 78, false))
        messages.insert(messages.begin() + 4, f);
    const auto decoder = reading(dir, messages);
    const SequenceLines sequence(messages);
    std::vector<size_t> order(messages.size());
    for (size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    // The fixed seed repeats the same order on every run with the same standard library, so a
    // failure can be reproduced.
    std::shuffle(order.begin(), order.end(), std::mt19937(5));
    size_t compared = 0;
    for (const size_t i : order) {
        const ViewedMessage v = view(*decoder, messages[i]);
        // The viewer shows something for these fragments but the library prints no line, so there
        // is nothing to compare.
        if (sequence.lines[i].empty())
            continue;
        ++compared;
        if (v.ours)
            EXPECT_EQ(sequence.lines[i], v.line) << i;
        else
            EXPECT_EQ(foreign, messages[i]);
    }
    // Seven messages plus 4 and 2 fragments make 13. Three fragments of the first set and one of
    // the second complete nothing, which leaves 9 compared. The count guards against a loop that
    // skips everything and passes.
    EXPECT_EQ(messages.size() - 4, compared);  // all but the fragments that completed nothing
}

TEST(ViewerDecoder, FilesThatGrowAreReadOnOnCatchUp) {
    TempDir dir("qel-viewer");
    b::Header h;
    const auto pieces = fragments(h, b::perfLog(20), 2, 5, false);
    // Only the first fragment is on disk at first, so the set is open when the file is read.
    const std::string path = dir.write("live.dlt", storedFile({pieces[0]}));
    ViewerDecoder decoder(builtinTypes());
    std::string error;
    ASSERT_TRUE(decoder.addFile(path, error)) << error;
    EXPECT_EQ(
        "fragment 0 of 2 of NPerfLog.PerfLog [error: incomplete fragment set: 1 of 2 fragments so "
        "far]",
        view(decoder, pieces[0]).payload);

    // The viewer appends what it receives, a message in two writes.
    const std::string more = storedFile({b::announcement(h, "live::Context", "CTX1"), pieces[1]});
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0);
    // Ten bytes end inside the 16-byte storage header of the announcement. The first catch-up
    // therefore finds no whole message and has to leave the rest for the next one.
    ASSERT_EQ(ssize_t(10), ::write(fd, more.data(), 10));
    decoder.catchUp();
    // Continues at byte 10 of `more`, so the two writes join up to the unbroken messages.
    ASSERT_EQ(ssize_t(more.size() - 10), ::write(fd, more.data() + 10, more.size() - 10));
    ::close(fd);
    decoder.catchUp();
    EXPECT_EQ(b::perfLogText(20), view(decoder, pieces[1]).payload);
    // The same fragment showed an error before the set was complete. What is shown follows the
    // current state of the file, and so does the context below, which was announced after this
    // fragment.
    EXPECT_EQ("fragment 0 of 2 of NPerfLog.PerfLog", view(decoder, pieces[0]).payload);
    EXPECT_EQ("live::Context", view(decoder, pieces[0]).context);

    // A new file: nothing learnt before holds.
    decoder.clear();
    // With no file read, `view` still works on the message alone; it just has no names to add.
    EXPECT_EQ("", view(decoder, pieces[0]).context);
    EXPECT_FALSE(decoder.addFile(dir.file("missing.dlt"), error));
    EXPECT_NE(std::string::npos, error.find("missing.dlt")) << error;
}

TEST(ViewerDecoder, ASetWhoseFragmentsCannotBeReadBackIsMarked) {
    TempDir dir("qel-viewer");
    b::Header h;
    const auto pieces = fragments(h, b::perfLog(20), 2, 5, false);
    const auto decoder = reading(dir, {pieces[0], pieces[1]}, "shrinks.dlt");
    // The cut must come after the reading. By then the set is known to be complete, but its bytes
    // are fetched from the file only when shown, and 10 bytes no longer hold even one storage
    // header. The result must be an error, not a partial text.
    ASSERT_EQ(0, ::truncate(dir.file("shrinks.dlt").c_str(), 10));
    EXPECT_EQ(
        "fragment 1 of 2 of NPerfLog.PerfLog [error: the fragments of this set can no longer be "
        "read]",
        view(*decoder, pieces[1]).payload);
}

TEST(ViewerDecoder, HostileBytesNeitherCrashNorStopTheReading) {
    TempDir dir("qel-viewer");
    b::Header h;
    const std::string good = b::textRecord(h, "good");
    const auto pieces = fragments(h, b::zlibCompress(b::perfLog(100)), 3, 9, true);
    // A fixed seed gives the same junk on every run; the cast below keeps the low byte of each
    // number.
    std::mt19937 random(3);
    std::string junk(3000, '\0');
    for (auto& c : junk)
        c = static_cast<char>(random());
    // Junk, a fake storage header, a message cut short by the next one.
    const std::string file = junk + b::stored(good) + "DLT\x01" + junk.substr(0, 40) +
                             b::stored(pieces[0]) + b::stored(pieces[1]).substr(0, 30) +
                             b::stored(pieces[1]) + b::stored(pieces[2]) + b::stored(good);
    ViewerDecoder decoder(builtinTypes());
    std::string error;
    ASSERT_TRUE(decoder.addFile(dir.write("hostile.dlt", file), error));
    // The set completes although a cut-off copy of its second fragment lies between the first
    // fragment and the full second one.
    EXPECT_EQ(b::perfLogText(100), view(decoder, pieces[2]).payload);
    const auto s = decoder.statistics();
    // The two "good" records and the three whole fragments. The 30-byte stump of `pieces[1]` is
    // not counted as a message.
    EXPECT_EQ(5u, s.messages);
    // A lower bound only, since how the damage is divided among these three counters depends on
    // what the random bytes look like.
    EXPECT_GE(s.junkRuns + s.truncated + s.malformed, 2u);

    // Every cut of every message, and random bytes, as the viewer may hand them.
    for (const std::string& m : {good, pieces[0], pieces[2]})
        for (size_t n = 0; n <= m.size(); ++n)
            view(decoder, m.substr(0, n));
    // Windows of 200 bytes every 97 bytes, so they overlap. `substr` shortens the last ones: the
    // window at 2910 has 90 bytes.
    for (size_t n = 0; n < junk.size(); n += 97)
        view(decoder, junk.substr(n, 200));
    // The decoder still answers correctly after all the broken input above.
    EXPECT_EQ("good", view(decoder, good).payload);
}

// The messages of a file as the viewer hands them to the plugin.
std::vector<std::string> messagesOf(const std::string& file) {
    // Copies each message, so the result does not depend on buffers of the splitter, and ignores
    // problems, because only whole messages are wanted here.
    struct Collect : qel::tools::dltdecode::MessageHandler {
        std::vector<std::string> messages;
        void onMessage(const RawMessage& m) override {
            messages.emplace_back(reinterpret_cast<const char*>(m.data), m.size);
        }
        void onProblem(const qel::tools::dltdecode::StreamProblem&) override {}
    } collect;
    // The first four bytes decide the framing. A file shorter than that compares unequal and is
    // taken as a plain stream.
    qel::tools::dltdecode::StreamSplitter splitter(
        file.compare(0, 4, "DLT\x01") == 0
            ? qel::tools::dltdecode::StreamSplitter::Framing::Storage
            : qel::tools::dltdecode::StreamSplitter::Framing::Stream);
    splitter.feed(reinterpret_cast<const uint8_t*>(file.data()), file.size(), collect);
    // Tells the splitter that no more bytes will come, so that it settles whatever it still holds
    // at the end of the file.
    splitter.finish(collect);
    return collect.messages;
}

// Files built to make a decoder allocate or work without bound, read by the plugin and every
// message shown (twice, as the viewer repaints): the memory the plugin takes stays bounded,
// and a payload that did not inflate when the file was read is not inflated again when shown.
TEST(ViewerDecoder, HostileFilesAreShownWithinBoundedMemory) {
    const auto inputs = qel::test::hostile::inputs();
    TempDir dir("qel-viewer-hostile");
    // The child process keeps the memory of earlier tests out of the measurement.
    const qel::test::ChildResult r = qel::test::runInChild([&] {
        for (const auto& input : inputs) {
            const std::string path = dir.write("hostile.dlt", input.bytes);
            // Collected before the baseline is taken, so the copies made by the test are not
            // charged to the decoder.
            const std::vector<std::string> messages = messagesOf(input.bytes);
            // The peak is reset first and the baseline read next, both before the decoder exists,
            // so its construction and the reading count towards the limit.
            qel::test::resetPeakMemory();
            const long before = qel::test::memoryKb();
            ViewerDecoder decoder(builtinTypes());
            std::string error;
            EXPECT_TRUE(decoder.addFile(path, error)) << error;
            size_t leftCompressed = 0;
            for (int repaint = 0; repaint < 2; ++repaint)
                for (const auto& m : messages) {
                    const ViewedMessage v = view(decoder, m);
                    EXPECT_TRUE(v.ours) << input.name;
                    // Adds one for each message shown as not inflated.
                    leftCompressed += v.payload.find("not inflated") != std::string::npos;
                }
            if (qel::test::kPeakMemoryMeaningful) {
                // The figures are in kilobytes, so the limit is 100 MiB above the baseline.
                EXPECT_LT(qel::test::peakMemoryKb() - before, 100 * 1024) << input.name;
            }
            // Inputs are picked by name: each one with "zlib" in it must have at least one payload
            // left compressed. Renaming such an input would silently drop this check.
            if (std::string(input.name).find("zlib") != std::string::npos) {
                EXPECT_GT(leftCompressed, 0u) << input.name;
            }
        }
        return 0;
    });
    EXPECT_EQ(0, r.status) << r.out << r.err;
}

// The seeds of the decoder's fuzzer (their first byte steers the fuzz target).
TEST(ViewerDecoder, FuzzSeedsAreShownWithinBoundedMemory) {
    const std::string corpus = std::string(QEL_SOURCE_DIR) + "/tests/fuzz/corpus/dlt_decode";
    DIR* d = ::opendir(corpus.c_str());
    ASSERT_NE(nullptr, d) << corpus;
    std::vector<std::string> seeds;
    // Skips "." and ".." along with hidden files. The names are copied into strings because a
    // later `readdir` may overwrite the entry.
    while (const dirent* e = ::readdir(d))
        if (e->d_name[0] != '.')
            seeds.push_back(e->d_name);
    ::closedir(d);
    TempDir dir("qel-viewer-seeds");
    const qel::test::ChildResult r = qel::test::runInChild([&] {
        for (const std::string& seed : seeds) {
            // Removes the steering byte, which is not part of the DLT data. Every seed needs at
            // least that byte, as `substr(1)` throws on an empty string.
            const std::string file = qel::test::readFile(corpus + "/" + seed).substr(1);
            const std::string path = dir.write("seed.dlt", file);
            qel::test::resetPeakMemory();
            const long before = qel::test::memoryKb();
            ViewerDecoder decoder(builtinTypes());
            std::string error;
            EXPECT_TRUE(decoder.addFile(path, error)) << error;
            // Nothing is expected of the content, as seeds may hold anything; only surviving and
            // the memory limit matter. Unlike in the test above, the collected messages count
            // towards the peak here, since they are made after the baseline.
            for (const auto& m : messagesOf(file))
                view(decoder, m);
            if (qel::test::kPeakMemoryMeaningful) {
                EXPECT_LT(qel::test::peakMemoryKb() - before, 100 * 1024) << seed;
            }
        }
        return 0;
    });
    EXPECT_EQ(0, r.status) << r.out << r.err;
}

}  // namespace
