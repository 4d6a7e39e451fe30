// libFuzzer target for the DLT decoder: bytes through the splitter (either framing, fed in
// pieces), every message through the decoder, every record through both line formats. The
// decoder's bounds are set low, so that inputs reach them: memory must stay bounded by them
// whatever the input claims.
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
            m_Decoder.openSets() > m_Decoder.limits().maxOpenSets)
            __builtin_trap();
    }

private:
    Decoder& m_Decoder;
    std::string m_Line;
};

DecoderLimits smallLimits() {
    DecoderLimits limits;
    limits.maxFragments = 4096;
    limits.maxSetBytes = size_t(256) << 10;
    limits.maxOpenSets = 8;
    limits.maxOpenBytes = size_t(1) << 20;
    limits.maxInflatedBytes = size_t(4) << 20;
    return limits;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1)
        return 0;
    static const auto types = std::make_shared<TypeRegistry>(TypeRegistry::withBuiltinTypes());
    // First byte: framing (bit 0) and the size of the pieces fed (the rest).
    const auto framing =
        (data[0] & 1) ? StreamSplitter::Framing::Stream : StreamSplitter::Framing::Storage;
    const size_t piece = (data[0] >> 1) == 0 ? size : (data[0] >> 1);
    ++data;
    --size;
    Decoder decoder(types, smallLimits());
    Sink sink(decoder);
    StreamSplitter splitter(framing);
    for (size_t at = 0; at < size; at += piece)
        splitter.feed(data + at, piece < size - at ? piece : size - at, sink);
    splitter.finish(sink);
    decoder.expireAll(sink, "input ended");
    return 0;
}
