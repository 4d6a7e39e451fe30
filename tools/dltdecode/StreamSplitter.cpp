#include "dltdecode/StreamSplitter.h"

#include <string.h>

#include <algorithm>

namespace qel::tools::dltdecode {

namespace {

constexpr size_t kPatternSize = 4;
constexpr size_t kSerialHeaderSize = 4;
// The smallest message the file output writes (standard header with ECU id and timestamp, and
// the extended header); zero runs shorter than that cannot be a place it handed out.
constexpr size_t kSmallestMessage = 22;
// Zeros behind a message that may be a file's growth: looked at up to here before waiting for
// the end of the input.
constexpr size_t kGrowthProbe = 64;

bool startsWith(const uint8_t* p, size_t n, const char (&pattern)[4]) {
    return n >= kPatternSize && memcmp(p, pattern, kPatternSize) == 0;
}

// The first min(n, 4) bytes agree with the pattern.
bool partlyStartsWith(const uint8_t* p, size_t n, const char (&pattern)[4]) {
    return memcmp(p, pattern, std::min(n, kPatternSize)) == 0;
}

bool allZero(const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i)
        if (p[i] != 0)
            return false;
    return true;
}

// Offset of the next storage pattern in p[from, n), or n.
size_t findPattern(const uint8_t* p, size_t n, size_t from) {
    if (from >= n)
        return n;
    const void* hit = memmem(p + from, n - from, kStoragePattern, kPatternSize);
    return hit ? static_cast<size_t>(static_cast<const uint8_t*>(hit) - p) : n;
}

// Offset of the next four zero bytes in p[from, n) (or of zeros up to n), or n.
size_t findZeroWord(const uint8_t* p, size_t n, size_t from) {
    size_t run = 0;
    for (size_t i = from; i < n; ++i) {
        run = p[i] == 0 ? run + 1 : 0;
        if (run == kPatternSize)
            return i + 1 - kPatternSize;
    }
    return n - run;
}

}  // namespace

void StreamSplitter::feed(const uint8_t* data, size_t size, MessageHandler& handler) {
    if (m_Pending.empty()) {
        const size_t used = parse(data, size, Mode::More, handler);
        m_Offset += used;
        m_Pending.assign(data + used, data + size);
        return;
    }
    m_Pending.insert(m_Pending.end(), data, data + size);
    const size_t used = parse(m_Pending.data(), m_Pending.size(), Mode::More, handler);
    m_Pending.erase(m_Pending.begin(), m_Pending.begin() + static_cast<ptrdiff_t>(used));
    m_Offset += used;
}

void StreamSplitter::idle(MessageHandler& handler) {
    if (m_Pending.empty())
        return;
    const size_t used = parse(m_Pending.data(), m_Pending.size(), Mode::Quiet, handler);
    m_Pending.erase(m_Pending.begin(), m_Pending.begin() + static_cast<ptrdiff_t>(used));
    m_Offset += used;
}

void StreamSplitter::finish(MessageHandler& handler) {
    const size_t used = parse(m_Pending.data(), m_Pending.size(), Mode::Final, handler);
    m_Offset += used;
    m_Pending.clear();
    // The file output grows its file ahead of the messages with zero bytes: a file that is
    // still being written, or whose writer was killed, ends in them. They are no problem.
    if (m_Skipping && m_SkippedZeros && m_TrailingZerosAreGrowth) {
        m_Skipping = false;
        return;
    }
    endSkip(m_Offset, handler);
}

size_t StreamSplitter::consume(const uint8_t* data, size_t size, bool quiet,
                               MessageHandler& handler) {
    const size_t used = parse(data, size, quiet ? Mode::Quiet : Mode::More, handler);
    m_Offset += used;
    return used;
}

size_t StreamSplitter::findResume(const uint8_t* data, size_t size) const {
    for (size_t i = 1; i < size; ++i) {
        if (m_Framing == Framing::Storage) {
            i = findPattern(data, size, i);
            if (i == size)
                break;
        }
        if (evaluate(data, size, i, Mode::Quiet, true).verdict == Verdict::Accept)
            return i;
    }
    return 0;
}

void StreamSplitter::pass(const uint8_t* data, size_t size, MessageHandler& handler) {
    if (size == 0)
        return;
    if (!m_Skipping)
        openSkip(m_Offset, Candidate(), unwritten(data, size));
    m_SkippedZeros = m_SkippedZeros && allZero(data, size);
    m_Offset += size;
    endSkip(m_Offset, handler);
}

bool StreamSplitter::unwritten(const uint8_t* p, size_t n) const {
    if (n == 0)
        return false;
    return m_Framing == Framing::Storage ? allZero(p, std::min(n, kPatternSize)) : p[0] == 0;
}

size_t StreamSplitter::smallestHole() const {
    return kSmallestMessage + (m_Framing == Framing::Storage ? kStorageHeaderSize : 0);
}

size_t StreamSplitter::parse(const uint8_t* p, size_t n, Mode mode, MessageHandler& handler) {
    m_Stopped = false;
    size_t i = 0;
    while (i < n) {
        if (m_StopAtUnwritten && !m_Skipping && mode != Mode::Final && unwritten(p + i, n - i)) {
            m_Stopped = true;
            return i;
        }
        const Candidate c = evaluate(p, n, i, mode, m_Skipping);
        if (c.verdict == Verdict::NeedMore)
            break;
        if (c.verdict == Verdict::Accept) {
            endSkip(m_Offset + i, handler);
            const uint8_t* s = p + i;
            RawMessage message;
            message.data = s + c.prefix;
            message.size = c.length;
            message.offset = m_Offset + i;
            if (c.storage) {
                message.hasStorageHeader = true;
                message.storageSeconds = readLe32(s + 4);
                message.storageMicroseconds = readLe32(s + 8);
                message.storageEcu = Id4::from(s + 12);
            }
            handler.onMessage(message);
            i += c.prefix + c.length;
            continue;
        }
        if (!m_Skipping)
            openSkip(m_Offset + i, c, unwritten(p + i, n - i));
        // A live file's zeros may be places about to be written: the skip ends before them.
        const bool live = m_StopAtUnwritten && mode != Mode::Final;
        if (m_Framing == Framing::Stream) {
            m_SkippedZeros = m_SkippedZeros && p[i] == 0;
            ++i;
            if (live && i < n && allZero(p + i, std::min(n - i, kPatternSize)))
                endSkip(m_Offset + i, handler);
            continue;
        }
        size_t next = findPattern(p, n, i + 1);
        if (live)
            next = std::min(next, findZeroWord(p, n, i + 1));
        if (next < n || mode == Mode::Final) {
            m_SkippedZeros = m_SkippedZeros && allZero(p + i, next - i);
            i = next;
            if (live && i < n && p[i] == 0)
                endSkip(m_Offset + i, handler);
            continue;
        }
        // Keep the last bytes: a pattern may straddle this piece and the next.
        const size_t keep = kPatternSize - 1;
        const size_t skipped = n - i > keep ? n - keep : i;
        m_SkippedZeros = m_SkippedZeros && allZero(p + i, skipped - i);
        return skipped;
    }
    return i;
}

StreamSplitter::Candidate StreamSplitter::evaluate(const uint8_t* p, size_t n, size_t i, Mode mode,
                                                   bool skipping) const {
    const uint8_t* s = p + i;
    const size_t available = n - i;
    Candidate c;
    auto reject = [&](StreamProblem::Kind kind, uint64_t claimed) {
        c.verdict = Verdict::Reject;
        c.kind = kind;
        c.claimed = claimed;
        return c;
    };
    auto needMore = [&]() {
        c.verdict = Verdict::NeedMore;
        return c;
    };
    if (available < kPatternSize) {
        if (mode == Mode::Final)
            return reject(StreamProblem::Kind::Junk, available);
        return needMore();
    }
    if (startsWith(s, available, kStoragePattern)) {
        c.storage = true;
        c.prefix = kStorageHeaderSize;
    } else if (m_Framing == Framing::Storage) {
        return reject(StreamProblem::Kind::Junk, 0);
    } else if (startsWith(s, available, kSerialPattern)) {
        c.prefix = kSerialHeaderSize;
    }
    const uint8_t* m = s + c.prefix;
    const size_t after = available > c.prefix ? available - c.prefix : 0;
    // Inside junk, a bare header must convince; a pattern is evidence enough.
    const bool strict = skipping && c.prefix == 0;
    const Plausibility header = plausibleStart(m, after, strict);
    if (header == Plausibility::NeedMore) {
        if (mode != Mode::Final)
            return needMore();
        return reject(c.prefix ? StreamProblem::Kind::Truncated : StreamProblem::Kind::Junk,
                      available);
    }
    if (header == Plausibility::No) {
        if (c.prefix == 0)
            return reject(StreamProblem::Kind::Junk, 0);
        return reject(StreamProblem::Kind::Malformed,
                      c.prefix + (after >= 4 ? readBe16(m + 2) : 0));
    }
    c.length = readBe16(m + 2);
    const size_t total = c.prefix + c.length;
    // Whether the bytes were a message's beginning (reported as a bad message) or junk.
    auto badKind = [&]() {
        const bool message =
            c.prefix > 0 || strict || plausibleStart(m, after, true) == Plausibility::Yes;
        return message ? StreamProblem::Kind::Malformed : StreamProblem::Kind::Junk;
    };
    if (available < total) {
        const StreamProblem::Kind kind = badKind();
        if (mode == Mode::Final)
            return reject(
                kind == StreamProblem::Kind::Malformed ? StreamProblem::Kind::Truncated : kind,
                available);
        // A quiet stream does not wait for the rest of what only junk claims.
        if (mode == Mode::Quiet && (strict || kind == StreamProblem::Kind::Junk))
            return reject(kind, total);
        return needMore();
    }
    Header h;
    const bool verbose = parseHeader(m, c.length, h) && h.verbose();
    if (!strict) {
        // In step: the next message right behind it shows its end (nearly always, and cheaply),
        // else its arguments filling its length, else for a non-verbose message (which has
        // nothing more to show) a convincing header.
        const Verdict next = startsThere(p, n, i + total, mode);
        if (next == Verdict::Accept || selfEvident(m, c.length) ||
            (!skipping && !verbose && plausibleStart(m, after, true) == Plausibility::Yes)) {
            c.verdict = Verdict::Accept;
            return c;
        }
        return next == Verdict::NeedMore ? needMore() : reject(badKind(), total);
    }
    // Inside junk a verbose message must fill its length with its arguments, and any message
    // must have the next one confirm where it ends.
    if (verbose && !selfEvident(m, c.length))
        return reject(badKind(), total);
    switch (startsThere(p, n, i + total, mode)) {
        case Verdict::Accept:
            c.verdict = Verdict::Accept;
            return c;
        case Verdict::NeedMore:
            return needMore();
        case Verdict::Reject:
            break;
    }
    return reject(badKind(), total);
}

StreamSplitter::Verdict StreamSplitter::startsThere(const uint8_t* p, size_t n, size_t e,
                                                    Mode mode) const {
    const size_t available = n - e;
    if (available == 0)
        return mode == Mode::More ? Verdict::NeedMore : Verdict::Accept;
    const uint8_t* s = p + e;
    const bool live = m_StopAtUnwritten && mode != Mode::Final;
    if (m_Framing == Framing::Storage) {
        // Behind a message of the file output: the next message, or the zeros of a place not
        // written yet (or never: a hole, the growth at the end).
        static const char kZeros[4] = {0, 0, 0, 0};
        const bool fits = partlyStartsWith(s, available, kStoragePattern) ||
                          partlyStartsWith(s, available, kZeros);
        if (available < kPatternSize && mode == Mode::More)
            return fits ? Verdict::NeedMore : Verdict::Reject;
        return fits ? Verdict::Accept : Verdict::Reject;
    }
    if (partlyStartsWith(s, available, kStoragePattern) ||
        partlyStartsWith(s, available, kSerialPattern)) {
        if (available < kPatternSize && mode == Mode::More)
            return Verdict::NeedMore;
        return Verdict::Accept;
    }
    if (live && s[0] == 0)
        return Verdict::Accept;
    // A file's growth: zeros up to the end of the input.
    if (m_TrailingZerosAreGrowth && allZero(s, std::min(available, kGrowthProbe))) {
        if (mode == Mode::More)
            return Verdict::NeedMore;
        if (allZero(s, available))
            return Verdict::Accept;
    }
    switch (plausibleStart(s, available, true)) {
        case Plausibility::Yes:
            return Verdict::Accept;
        case Plausibility::No:
            return Verdict::Reject;
        case Plausibility::NeedMore:
            break;
    }
    // A message cut short by the end of the input still shows where the one before it ends.
    return mode == Mode::More ? Verdict::NeedMore : Verdict::Accept;
}

void StreamSplitter::openSkip(uint64_t offset, const Candidate& rejected, bool unwrittenPlace) {
    m_Skipping = true;
    m_SkippedZeros = true;
    m_SkippedPlace = unwrittenPlace;
    m_Skipped.kind = rejected.kind;
    m_Skipped.offset = offset;
    m_ClaimedEnd = offset + rejected.claimed;
}

void StreamSplitter::endSkip(uint64_t offset, MessageHandler& handler) {
    if (!m_Skipping)
        return;
    m_Skipping = false;
    m_Skipped.size = offset - m_Skipped.offset;
    if (m_Skipped.size == 0)
        return;
    // A bad message whose claimed length reaches into the message found next was cut short.
    if (m_Skipped.kind == StreamProblem::Kind::Malformed && offset < m_ClaimedEnd)
        m_Skipped.kind = StreamProblem::Kind::Truncated;
    m_Skipped.zeros = m_SkippedZeros;
    if ((m_SkippedZeros || m_SkippedPlace) && m_Skipped.size >= smallestHole())
        m_Skipped.kind = StreamProblem::Kind::Hole;
    handler.onProblem(m_Skipped);
}

}  // namespace qel::tools::dltdecode
