#pragma once

#include <stddef.h>
#include <stdint.h>

#include <vector>

#include "dltdecode/Message.h"

namespace qel::tools::dltdecode {

// What was wrong between or inside messages of a byte stream.
struct StreamProblem {
    enum class Kind {
        Junk,       // bytes that start no message, skipped up to the next one
        Truncated,  // a message cut short: by the end of the input or by the next message
        Malformed,  // a message whose arguments do not fit its length, skipped
    };
    Kind kind = Kind::Junk;
    uint64_t offset = 0;  // where the bad bytes start in the input
    uint64_t size = 0;    // how many bytes were skipped
};

class MessageHandler {
public:
    virtual ~MessageHandler() = default;
    virtual void onMessage(const RawMessage& message) = 0;
    virtual void onProblem(const StreamProblem& problem) = 0;
};

// Splits a byte stream into DLT messages, fed in pieces of any size.
//
// Storage framing (files): every message follows a storage header "DLT\x01"; after bad bytes
// the splitter resynchronises on the next such header. Stream framing (what a DLT server sends,
// what a callback hands out): messages follow each other directly, each one optionally preceded
// by a storage header or a serial header "DLS\x01"; after bad bytes it looks for the next place
// where a plausible message starts.
//
// A message is handed out once all its bytes are there and, for verbose messages, once its
// arguments fill its length exactly; a message whose arguments do not fit is a truncated or
// corrupt one (typically cut short by a writer that died, with the next message inside its
// claimed length): it is reported, and the search for the next message starts right after its
// first byte, so the messages inside it are not lost. Memory stays bounded by one message
// (LEN is 16 bits) plus the piece being fed.
class StreamSplitter {
public:
    enum class Framing { Storage, Stream };

    explicit StreamSplitter(Framing framing) : m_Framing(framing) {}

    void feed(const uint8_t* data, size_t size, MessageHandler& handler);
    // End of input: what is left is reported as truncated (with the messages found in it).
    // Zero bytes at the end of a file with storage headers (where the file output had grown
    // the file ahead of its messages) are not reported.
    void finish(MessageHandler& handler);

    Framing framing() const { return m_Framing; }
    // Bytes fed so far.
    uint64_t offset() const { return m_Offset + m_Pending.size(); }

private:
    // Handles the messages in p[0, n); returns the bytes used. Without `final`, an incomplete
    // message at the end is kept for the next feed.
    size_t parse(const uint8_t* p, size_t n, bool final, MessageHandler& handler);
    // Tries a message at p[i]: its size including any storage or serial header, 0 when no
    // message starts there, SIZE_MAX when more bytes are needed.
    // `bad` and `claimed` tell what a message that failed was and how long it claimed to be.
    size_t tryMessage(const uint8_t* p, size_t n, size_t i, bool final, MessageHandler& handler,
                      StreamProblem::Kind& bad, uint64_t& claimed);
    // Reports the run of skipped bytes that ends at `offset`, if one is open.
    void endSkip(uint64_t offset, MessageHandler& handler);

    Framing m_Framing;
    std::vector<uint8_t> m_Pending;
    uint64_t m_Offset = 0;  // input offset of m_Pending[0], or of the next byte fed
    // The run of bad bytes being skipped, reported when the next message is found.
    bool m_Skipping = false;
    StreamProblem m_Skipped;
    bool m_SkippedZeros = false;  // every byte of the run so far is zero
    uint64_t m_ClaimedEnd = 0;    // where the bad message that opened the run claimed to end
};

}  // namespace qel::tools::dltdecode
