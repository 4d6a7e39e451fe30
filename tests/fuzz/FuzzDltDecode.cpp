// libFuzzer target for the DLT decoder: bytes through the splitter (either framing, fed in
// pieces, or read as a live file that is still being written), every message through the
// decoder, every record through both line formats. The decoder runs with the bounds the tool
// ships with, and the fuzzer with a memory limit and a time limit per input (make fuzz), so an
// input that makes it allocate or work beyond them is found.
#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <string>

#include "dltdecode/Decoder.h"
#include "dltdecode/Format.h"
#include "dltdecode/StreamSplitter.h"

namespace {

using namespace qel::tools::dltdecode;

class Sink : public MessageHandler, public RecordSink {
public:
    explicit Sink(Decoder& decoder) : m_Decoder(decoder) {}
    void onMessage(const RawMessage& message) override { m_Decoder.decode(message, *this); }
    void onProblem(const StreamProblem&) override {}
    void onRecord(const Record& record) override {
        m_Line.clear();
        appendTextLine(record, m_Line);
        appendJsonLine(record, m_Line);
        if (m_Decoder.openBytes() > m_Decoder.limits().maxOpenBytes ||
            m_Decoder.openSets() > m_Decoder.limits().maxOpenSets ||
            m_Line.size() > 2 * kMaxPayloadOutput + (size_t(1) << 20))
            __builtin_trap();
    }

private:
    Decoder& m_Decoder;
    std::string m_Line;
};

// As qel-dlt-decode --follow reads a file: stopping at places not written, passing the holes
// it finds behind them.
void readLive(StreamSplitter& splitter, const uint8_t* data, size_t size, Sink& sink) {
    for (;;) {
        const uint64_t at = splitter.offset();
        splitter.consume(data + at, size - at, true, sink);
        if (!splitter.stoppedAtUnwritten())
            break;
        const uint64_t stop = splitter.offset();
        const size_t resume = splitter.findResume(data + stop, size - stop);
        if (resume == 0)
            break;
        splitter.pass(data + stop, resume, sink);
    }
    splitter.setStopAtUnwritten(false);
    const uint64_t at = splitter.offset();
    splitter.feed(data + at, size - at, sink);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1)
        return 0;
    static const auto types = std::make_shared<TypeRegistry>(TypeRegistry::withBuiltinTypes());
    // First byte: framing (bit 0), the size of the pieces fed (bits 1-6, 0 for all at once),
    // read as a live file (bit 7).
    const auto framing =
        (data[0] & 1) ? StreamSplitter::Framing::Stream : StreamSplitter::Framing::Storage;
    const size_t piece = ((data[0] >> 1) & 0x3f) == 0 ? size : ((data[0] >> 1) & 0x3f);
    const bool live = data[0] & 0x80;
    ++data;
    --size;
    Decoder decoder(types);
    Sink sink(decoder);
    StreamSplitter splitter(framing);
    if (live) {
        splitter.setStopAtUnwritten(true);
        splitter.setTrailingZerosAreGrowth(true);
        readLive(splitter, data, size, sink);
    } else {
        for (size_t at = 0; at < size; at += piece)
            splitter.feed(data + at, piece < size - at ? piece : size - at, sink);
    }
    splitter.finish(sink);
    decoder.expireAll(sink, "input ended");
    return 0;
}
