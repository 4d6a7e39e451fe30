/*
 * Cuts a byte stream that arrives in arbitrary pieces into DLT messages and reports the stretches
 * it has to skip. Each piece goes through parse, which asks tryMessage at one position after
 * another and then moves past a delivered message, opens or extends a run of skipped bytes, or
 * stops to wait for more input. Unused bytes stay in m_Pending, and m_Offset ties index 0 of the
 * parsed buffer to its place in the input. A run can outlive a feed; endSkip closes it just before
 * the next message is delivered, or finish does at the end of input.
 */
#include "dltdecode/StreamSplitter.h"

#include <string.h>

#include "dltdecode/Arguments.h"

namespace qel::tools::dltdecode {

namespace {

constexpr size_t kNeedMore = SIZE_MAX;
constexpr size_t kPatternSize = 4;
constexpr size_t kSerialHeaderSize = 4;

bool startsWith(const uint8_t* p, size_t n, const char (&pattern)[4]) {
    return n >= kPatternSize && memcmp(p, pattern, kPatternSize) == 0;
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

}  // namespace

void StreamSplitter::feed(const uint8_t* data, size_t size, MessageHandler& handler) {
    // With nothing held back, the piece is parsed in place and just its unused tail is copied;
    // otherwise it must be joined to the held bytes, since a message may span both.
    if (m_Pending.empty()) {
        const size_t used = parse(data, size, false, handler);
        m_Offset += used;
        m_Pending.assign(data + used, data + size);
        return;
    }
    m_Pending.insert(m_Pending.end(), data, data + size);
    const size_t used = parse(m_Pending.data(), m_Pending.size(), false, handler);
    m_Pending.erase(m_Pending.begin(), m_Pending.begin() + static_cast<ptrdiff_t>(used));
    m_Offset += used;
}

void StreamSplitter::finish(MessageHandler& handler) {
    // With final set, parse does not wait for more, so it consumes all held bytes and m_Offset
    // becomes the total input length.
    const size_t used = parse(m_Pending.data(), m_Pending.size(), true, handler);
    m_Offset += used;
    m_Pending.clear();
    // The file output grows its file ahead of the messages with zero bytes: a file that is
    // still being written, or whose writer was killed, ends in them. They are no problem.
    if (m_Skipping && m_SkippedZeros && m_Framing == Framing::Storage) {
        m_Skipping = false;
        return;
    }
    endSkip(m_Offset, handler);
}

size_t StreamSplitter::parse(const uint8_t* p, size_t n, bool final, MessageHandler& handler) {
    size_t i = 0;
    while (i < n) {
        uint64_t claimed = 0;
        StreamProblem::Kind bad = StreamProblem::Kind::Junk;
        const size_t used = tryMessage(p, n, i, final, handler, bad, claimed);
        if (used == kNeedMore)
            break;
        if (used > 0) {
            i += used;
            continue;
        }
        // The first failure fixes the run's kind, start and claimed end; failures at later
        // positions merely lengthen it, so one stretch yields one report.
        if (!m_Skipping) {
            m_Skipping = true;
            m_SkippedZeros = true;
            m_Skipped.kind = bad;
            m_Skipped.offset = m_Offset + i;
            m_ClaimedEnd = m_Offset + i + claimed;
        }
        if (m_Framing == Framing::Stream) {
            m_SkippedZeros = m_SkippedZeros && p[i] == 0;
            ++i;
            continue;
        }
        const size_t next = findPattern(p, n, i + 1);
        if (next < n || final) {
            m_SkippedZeros = m_SkippedZeros && allZero(p + i, next - i);
            i = next;
            continue;
        }
        // Keep the last bytes: a pattern may straddle this piece and the next.
        const size_t keep = kPatternSize - 1;
        // With n = 100 and i = 10, bytes 10 to 96 are dropped and 97 to 99 kept, as three bytes
        // can be the start of a pattern but not a whole one.
        const size_t skipped = n - i > keep ? n - keep : i;
        m_SkippedZeros = m_SkippedZeros && allZero(p + i, skipped - i);
        return skipped;
    }
    return i;
}

size_t StreamSplitter::tryMessage(const uint8_t* p, size_t n, size_t i, bool final,
                                  MessageHandler& handler, StreamProblem::Kind& bad,
                                  uint64_t& claimed) {
    const uint8_t* s = p + i;
    const size_t available = n - i;
    auto cutShort = [&]() {
        // Waiting leaves the message in m_Pending, to be tried again from its first byte; at the
        // end of input it fails instead, and parse goes on to search inside it.
        if (!final)
            return kNeedMore;
        bad = StreamProblem::Kind::Truncated;
        claimed = available;
        return size_t(0);
    };
    if (available < kPatternSize)
        return final ? 0 : kNeedMore;

    size_t prefix = 0;
    bool storage = false;
    if (startsWith(s, available, kStoragePattern)) {
        storage = true;
        prefix = kStorageHeaderSize;
    } else if (m_Framing == Framing::Storage) {
        return 0;
    } else if (startsWith(s, available, kSerialPattern)) {
        prefix = kSerialHeaderSize;
    }
    // Inside junk, a bare header must look convincing; a pattern is evidence enough.
    const bool strict = m_Skipping && prefix == 0;
    switch (plausibleStart(s + prefix, available > prefix ? available - prefix : 0, strict)) {
        case Plausibility::No:
            // Behind a pattern a message did start: a corrupt one, or one cut short by the
            // message that follows (endSkip tells which).
            if (prefix > 0) {
                bad = StreamProblem::Kind::Malformed;
                claimed = prefix + (available >= prefix + 4 ? readBe16(s + prefix + 2) : 0);
            }
            return 0;
        case Plausibility::NeedMore:
            return cutShort();
        case Plausibility::Yes:
            break;
    }
    const size_t length = readBe16(s + prefix + 2);
    if (available < prefix + length)
        return cutShort();

    Header header;
    if (!parseHeader(s + prefix, length, header))
        return 0;
    if (header.verbose() &&
        parseArguments(s + prefix + header.payloadOffset, length - header.payloadOffset,
                       header.noar, header.bigEndian(), nullptr,
                       nullptr) == ArgumentsResult::Malformed) {
        bad = StreamProblem::Kind::Malformed;
        claimed = prefix + length;
        return 0;
    }

    // Closes the run first, so the handler gets the problem before the message that follows it, in
    // input order.
    endSkip(m_Offset + i, handler);
    RawMessage message;
    // Points into the caller's piece or m_Pending, so it holds during the onMessage call only; the
    // offset below counts from the storage or serial header, if there is one, not from this
    // pointer.
    message.data = s + prefix;
    message.size = length;
    message.offset = m_Offset + i;
    if (storage) {
        message.hasStorageHeader = true;
        message.storageSeconds = readLe32(s + 4);
        message.storageMicroseconds = readLe32(s + 8);
        message.storageEcu = Id4::from(s + 12);
    }
    handler.onMessage(message);
    return prefix + length;
}

void StreamSplitter::endSkip(uint64_t offset, MessageHandler& handler) {
    if (!m_Skipping)
        return;
    m_Skipping = false;
    // A malformed message at 100 that claims 50 bytes sets m_ClaimedEnd to 150. A message found at
    // 130 turns it into Truncated with size 30; one found at 150 leaves it Malformed with size 50.
    m_Skipped.size = offset - m_Skipped.offset;
    // A bad message whose claimed length reaches into the message found next was cut short.
    if (m_Skipped.kind == StreamProblem::Kind::Malformed && offset < m_ClaimedEnd)
        m_Skipped.kind = StreamProblem::Kind::Truncated;
    handler.onProblem(m_Skipped);
}

}  // namespace qel::tools::dltdecode
