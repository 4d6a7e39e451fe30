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
        Hole,       // a place the file output handed out to a writer that stopped before it
                    // filled it: between messages, as large as a message at least, zero (or
                    // zero where the writer writes last, for a place filled in part)
        Truncated,  // a message cut short: by the end of the input or by the next message
        Malformed,  // bytes behind a storage header that make no whole message, skipped
    };
    Kind kind = Kind::Junk;
    uint64_t offset = 0;  // where the bad bytes start in the input
    uint64_t size = 0;    // how many bytes were skipped
    bool zeros = false;   // every one of them zero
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
// by a storage header or a serial header "DLS\x01".
//
// A message is handed out once it shows where it ends: when the next message (or the end of the
// input) starts right behind it, when it is a verbose message of a known kind whose arguments
// fill its length exactly, or, in step, for a non-verbose message (which has nothing more to
// show), when its header convinces. So every well-framed message is handed out, also one of a
// kind or with arguments this reader does not know (the decoder shows those raw), while a message
// cut short by a writer that died, with the next message inside its claimed length, is reported and
// the search for the next message starts right after its first byte: the messages inside it are
// not lost.
//
// Inside junk of a stream without storage headers, where any byte may look like a header, a
// message is taken only when its header is plausible in every field (version, length against
// the header flags, an extended header with a known message type and info, printable ids), its
// arguments fill its length, and the next message starts where it ends; otherwise the search
// moves on by one byte. Memory stays bounded by one message (LEN is 16 bits) plus the piece
// being fed.
class StreamSplitter {
public:
    enum class Framing { Storage, Stream };

    explicit StreamSplitter(Framing framing)
        : m_Framing(framing), m_TrailingZerosAreGrowth(framing == Framing::Storage) {}

    void feed(const uint8_t* data, size_t size, MessageHandler& handler);
    // A live input that went quiet: a message that only waited for the next one to show where
    // it ends is taken as ending where the input stands; junk that only waited for more bytes
    // is given up.
    void idle(MessageHandler& handler);
    // End of input: what is left is reported as truncated (with the messages found in it).
    // Zero bytes at the end are not reported where they are the growth of a file the file
    // output writes (files with storage headers, or setTrailingZerosAreGrowth).
    void finish(MessageHandler& handler);

    // Zero bytes at the end of the input are the file output's growth (it grows the file ahead
    // of its messages with zeros), not a problem: for any regular file.
    void setTrailingZerosAreGrowth(bool growth) { m_TrailingZerosAreGrowth = growth; }

    // Live files: a file the file output is still writing, read again from where the splitter
    // stopped. The output hands out each message's place in advance and writes the storage
    // pattern (or, without storage headers, HTYP) last; a place whose first bytes are still
    // zero is not written yet, so the splitter stops there instead of skipping it.
    void setStopAtUnwritten(bool stop) { m_StopAtUnwritten = stop; }
    // Handles the messages in data[0, size), which starts at offset(), and keeps nothing of
    // it: returns the bytes used, the caller hands in the rest again, read anew. `quiet` as for
    // idle(). Only while nothing is pending from feed().
    size_t consume(const uint8_t* data, size_t size, bool quiet, MessageHandler& handler);
    // Whether the last consume() stopped at a place not written yet.
    bool stoppedAtUnwritten() const { return m_Stopped; }
    // For bytes starting at such a place: where the next whole message behind it starts (0 when
    // none is there yet).
    size_t findResume(const uint8_t* data, size_t size) const;
    // Passes `size` bytes at offset() that a writer will not fill any more (a hole), reporting
    // them.
    void pass(const uint8_t* data, size_t size, MessageHandler& handler);

    Framing framing() const { return m_Framing; }
    // Bytes fed so far.
    uint64_t offset() const { return m_Offset + m_Pending.size(); }

private:
    enum class Mode {
        More,   // more bytes may follow
        Quiet,  // more may follow later; what waits only for the next message is taken
        Final,  // the input ended
    };
    enum class Verdict { Accept, Reject, NeedMore };
    struct Candidate {
        Verdict verdict = Verdict::Reject;
        size_t prefix = 0;  // storage or serial header in front of the message
        size_t length = 0;  // LEN: from HTYP to the end of the payload
        bool storage = false;
        // A rejected one: what its bytes were, and how long it claimed to be.
        StreamProblem::Kind kind = StreamProblem::Kind::Junk;
        uint64_t claimed = 0;
    };

    // Handles the messages in p[0, n); returns the bytes used. Before Final, an incomplete
    // message at the end is left for the next call.
    size_t parse(const uint8_t* p, size_t n, Mode mode, MessageHandler& handler);
    // Whether a message starts at p[i]; `skipping` for the stricter search inside junk.
    Candidate evaluate(const uint8_t* p, size_t n, size_t i, Mode mode, bool skipping) const;
    // Whether a message (or the end of the input) starts at p[e].
    Verdict startsThere(const uint8_t* p, size_t n, size_t e, Mode mode) const;
    // A place not written yet at the start of p[0, n).
    bool unwritten(const uint8_t* p, size_t n) const;
    void openSkip(uint64_t offset, const Candidate& rejected, bool unwrittenPlace);
    // Reports the run of skipped bytes that ends at `offset`, if one is open.
    void endSkip(uint64_t offset, MessageHandler& handler);
    size_t smallestHole() const;

    Framing m_Framing;
    bool m_TrailingZerosAreGrowth;
    bool m_StopAtUnwritten = false;
    bool m_Stopped = false;
    std::vector<uint8_t> m_Pending;
    uint64_t m_Offset = 0;  // input offset of m_Pending[0], or of the next byte fed
    // The run of bad bytes being skipped, reported when the next message is found.
    bool m_Skipping = false;
    StreamProblem m_Skipped;
    bool m_SkippedZeros = false;  // every byte of the run so far is zero
    bool m_SkippedPlace = false;  // the run started at a place whose first bytes are unwritten
    uint64_t m_ClaimedEnd = 0;    // where the bad message that opened the run claimed to end
};

}  // namespace qel::tools::dltdecode
