/*
 * Buffers outgoing messages in memory in two ways. MessageChunks packs whole messages into chunks
 * that a writer takes as a batch, turns into buffers and hands back for reuse. MessageLog keeps
 * one growing byte sequence addressed by positions that never restart: append extends the tail,
 * readers find message boundaries and get pieces of chunks, and the release methods drop what is
 * done with. A log message may span chunks, so each chunk records where messages start in it.
 * Neither class locks here.
 */
#include "os/MessageChunks.h"

#include <sched.h>

#include <algorithm>
#include <cstring>

namespace qel::base::os {

namespace {

// Messages are copied into chunks of this size, or of one message when that is larger.
constexpr size_t kChunkSize = 16 * 1024;
// Emptied chunks kept for later messages.
constexpr size_t kSpareChunks = 2;
// Spins before a waiter yields the processor.
constexpr unsigned int kSpinsBeforeYield = 1000;
// Message starts are kept as 16-bit offsets into their chunk.
constexpr size_t kMinLogChunk = 256;
// The last offset in 65536 bytes is 65535, the largest a uint16_t holds; a larger chunk would wrap
// starts and break the sorted order the searches rely on.
constexpr size_t kMaxLogChunk = 64 * 1024;
// Emptied chunks a log keeps for later messages.
constexpr size_t kSpareLogChunks = 2;
// Room for the starts of messages of this average size, kept with the chunk when it is reused.
constexpr size_t kTypicalMessage = 64;

}  // namespace

// A message is never split: with 16000 of 16384 bytes used, one of 500 bytes opens another chunk
// and the remaining 384 stay unused.
void MessageChunks::append(const char* data, size_t length) {
    if (m_Chunks.empty() || m_Chunks.back().capacity - m_Chunks.back().used < length) {
        Chunk chunk;
        if (!m_Spare.empty() && m_Spare.back().capacity >= length) {
            chunk = std::move(m_Spare.back());
            m_Spare.pop_back();
        } else {
            chunk.capacity = std::max(kChunkSize, length);
            chunk.bytes.reset(new char[chunk.capacity]);
        }
        m_Chunks.push_back(std::move(chunk));
    }
    Chunk& tail = m_Chunks.back();
    std::memcpy(tail.bytes.get() + tail.used, data, length);
    tail.used += length;
    ++tail.messages;
    ++m_Messages;
}

// Takes whole chunks only. The first goes even when it exceeds maxBytes, so a large message cannot
// block the queue. Chunks of 16000, 16000 and 9000 bytes with a limit of 32768 give the first two.
unsigned int MessageChunks::take(Batch& batch, size_t maxBytes) {
    size_t bytes = 0;
    unsigned int messages = 0;
    // The chunk being filled goes too: the next message starts another.
    while (!m_Chunks.empty() && (bytes == 0 || bytes + m_Chunks.front().used <= maxBytes)) {
        Chunk& front = m_Chunks.front();
        bytes += front.used;
        messages += front.messages;
        batch.push_back(std::move(front));
        m_Chunks.pop_front();
    }
    m_Messages -= messages;
    return messages;
}

// Call once the batch's bytes are no longer being read, as they will be overwritten. Oversized
// chunks are freed with the batch, so one huge message does not pin its memory.
void MessageChunks::recycle(Batch& batch) {
    for (Chunk& chunk : batch) {
        if (m_Spare.size() >= kSpareChunks || chunk.capacity != kChunkSize)
            continue;
        chunk.used = 0;
        chunk.messages = 0;
        m_Spare.push_back(std::move(chunk));
    }
    batch.clear();
}

size_t MessageChunks::clear() {
    // Messages already moved out by take were subtracted there and are not counted as dropped.
    const size_t dropped = m_Messages;
    m_Chunks.clear();
    m_Messages = 0;
    return dropped;
}

// The buffers point into the batch's chunks, so the batch must stay intact until the write has
// finished.
std::vector<boost::asio::const_buffer> MessageChunks::buffers(const Batch& batch) {
    std::vector<boost::asio::const_buffer> out;
    out.reserve(batch.size());
    for (const Chunk& chunk : batch)
        out.emplace_back(chunk.bytes.get(), chunk.used);
    return out;
}

MessageLog::MessageLog(size_t chunkSize)
    : m_ChunkSize(std::min(std::max(chunkSize, kMinLogChunk), kMaxLogChunk)) {
    // With this room reserved, giveBack never allocates, so append can call it while handling an
    // exception.
    m_Spare.reserve(kSpareLogChunks);
}

MessageLog::~MessageLog() = default;

std::unique_ptr<MessageLog::Chunk> MessageLog::newChunk() {
    if (!m_Spare.empty()) {
        std::unique_ptr<Chunk> chunk = std::move(m_Spare.back());
        m_Spare.pop_back();
        chunk->starts.clear();
        return chunk;
    }
    auto chunk = std::make_unique<Chunk>();
    chunk->bytes.reset(new char[m_ChunkSize]);
    chunk->starts.reserve(m_ChunkSize / kTypicalMessage);
    return chunk;
}

// Leaves the pointer null and accepts a null one, since releaseBetween leaves such holes in the
// list.
void MessageLog::giveBack(std::unique_ptr<Chunk>& chunk) {
    if (!chunk)
        return;
    --m_Held;
    if (m_Spare.size() < kSpareLogChunks)
        m_Spare.push_back(std::move(chunk));
    chunk.reset();
}

void MessageLog::append(const char* data, size_t length) {
    // With no chunk left, the next one begins exactly at the tail, whatever the old base was.
    if (m_Chunks.empty())
        m_Base = m_Tail;
    const size_t space =
        m_Chunks.empty() ? 0 : static_cast<size_t>(baseOf(m_Chunks.size()) - m_Tail);
    const size_t oldChunks = m_Chunks.size();
    const size_t oldStarts = m_Chunks.empty() ? 0 : m_Chunks.back()->starts.size();
    try {
        // Every chunk the message needs is had before a byte moves.
        const size_t beyond = length > space ? length - space : 0;
        // Rounds up: with chunks of 1024 bytes and the tail at 1000, a message of 100 bytes fills
        // the last 24 and needs one new chunk for the other 76.
        size_t fresh = (beyond + m_ChunkSize - 1) / m_ChunkSize;
        // Even an empty message needs a chunk in which to record its start.
        if (space == 0)
            fresh = std::max<size_t>(fresh, 1);
        for (size_t i = 0; i < fresh; ++i) {
            std::unique_ptr<Chunk> chunk = newChunk();
            // The message being appended starts in the first new chunk only when nothing was
            // left of the last one.
            chunk->firstMessage = baseOf(m_Chunks.size()) == m_Tail ? m_Messages : m_Messages + 1;
            m_Chunks.push_back(std::move(chunk));
            ++m_Held;
        }
        Chunk& first = *m_Chunks[indexOf(m_Tail)];
        first.starts.push_back(static_cast<uint16_t>(m_Tail - baseOf(indexOf(m_Tail))));
    } catch (...) {
        // The tail and the message count have not moved yet, so undoing the chunks and the start
        // leaves the log's contents as before the call.
        while (m_Chunks.size() > oldChunks) {
            giveBack(m_Chunks.back());
            m_Chunks.pop_back();
        }
        if (!m_Chunks.empty())
            m_Chunks.back()->starts.resize(oldStarts);
        throw;
    }
    uint64_t position = m_Tail;
    while (length > 0) {
        const size_t index = indexOf(position);
        const size_t offset = static_cast<size_t>(position - baseOf(index));
        const size_t take = std::min(length, m_ChunkSize - offset);
        std::memcpy(m_Chunks[index]->bytes.get() + offset, data, take);
        data += take;
        length -= take;
        position += take;
    }
    m_Tail = position;
    ++m_Messages;
}

// Gives the number of the message covering the position, which must not lie in a released chunk.
// With firstMessage 5 and starts 76 and 300, offset 50 gives 4 and offset 310 gives 6.
uint64_t MessageLog::messageAt(uint64_t position) const {
    if (position >= m_Tail)
        return m_Messages;
    const size_t index = indexOf(position);
    const Chunk& chunk = *m_Chunks[index];
    const auto offset = static_cast<uint16_t>(position - baseOf(index));
    // With no start up to the position in its chunk, the message began in an earlier one.
    const auto starts = static_cast<uint64_t>(
        std::upper_bound(chunk.starts.begin(), chunk.starts.end(), offset) - chunk.starts.begin());
    return chunk.firstMessage + starts - 1;
}

bool MessageLog::isBoundary(uint64_t position) const {
    if (position >= m_Tail)
        return true;
    const size_t index = indexOf(position);
    const Chunk& chunk = *m_Chunks[index];
    return std::binary_search(chunk.starts.begin(), chunk.starts.end(),
                              static_cast<uint16_t>(position - baseOf(index)));
}

// The result may be the limit itself, which need not be a message start. Chunks without starts,
// lying inside one long message, are skipped.
uint64_t MessageLog::boundaryAtOrAfter(uint64_t position, uint64_t limit) const {
    limit = std::min(limit, m_Tail);
    if (position >= limit)
        return limit;
    size_t index = indexOf(position);
    const Chunk& chunk = *m_Chunks[index];
    const auto it = std::lower_bound(chunk.starts.begin(), chunk.starts.end(),
                                     static_cast<uint16_t>(position - baseOf(index)));
    if (it != chunk.starts.end())
        return std::min(limit, baseOf(index) + *it);
    for (++index; index < m_Chunks.size() && baseOf(index) < limit; ++index)
        if (!m_Chunks[index]->starts.empty())
            return std::min(limit, baseOf(index) + m_Chunks[index]->starts.front());
    return limit;
}

// Picks where a write from position should end, without cutting a message. With starts at 0, 300
// and 900 and the tail at 2000, a write from 0 ends at 900 for maxBytes 1000, but at 300 for
// maxBytes 200: an oversized message goes whole. The position must not exceed the tail, or the
// unsigned difference wraps.
uint64_t MessageLog::writeEnd(uint64_t position, size_t maxBytes) const {
    if (m_Tail - position <= maxBytes)
        return m_Tail;
    const uint64_t limit = position + maxBytes;
    const size_t first = indexOf(position);
    // The last start after the position and at most at the limit.
    for (size_t index = indexOf(limit);; --index) {
        const Chunk& chunk = *m_Chunks[index];
        const uint64_t base = baseOf(index);
        // Chunks before the one holding the limit lie wholly below it, so all their starts
        // qualify.
        auto it = chunk.starts.end();
        if (limit - base < m_ChunkSize)
            it = std::upper_bound(chunk.starts.begin(), chunk.starts.end(),
                                  static_cast<uint16_t>(limit - base));
        if (it != chunk.starts.begin() && base + *(it - 1) > position)
            return base + *(it - 1);
        if (index == first)
            break;
    }
    return boundaryAtOrAfter(position + 1);
}

// May cover less than the range when maxBuffers runs out; the caller advances by the lengths
// returned.
size_t MessageLog::buffers(uint64_t from, uint64_t to, iovec* out, size_t maxBuffers) const {
    size_t count = 0;
    while (from < to && count < maxBuffers) {
        const size_t index = indexOf(from);
        const size_t offset = static_cast<size_t>(from - baseOf(index));
        const size_t take =
            static_cast<size_t>(std::min<uint64_t>(to - from, m_ChunkSize - offset));
        out[count].iov_base = m_Chunks[index]->bytes.get() + offset;
        out[count].iov_len = take;
        ++count;
        from += take;
    }
    return count;
}

void MessageLog::copy(uint64_t from, uint64_t to, std::string& out) const {
    iovec pieces[8];
    while (from < to) {
        const size_t count = buffers(from, to, pieces, 8);
        for (size_t i = 0; i < count; ++i) {
            out.append(static_cast<const char*>(pieces[i].iov_base), pieces[i].iov_len);
            from += pieces[i].iov_len;
        }
    }
}

void MessageLog::release(uint64_t position) {
    // Holes at the front go whatever the position; a chunk only partly before it stays. The base
    // moves along, so later positions still map to their chunks.
    while (!m_Chunks.empty() && (!m_Chunks.front() || m_Base + m_ChunkSize <= position)) {
        giveBack(m_Chunks.front());
        m_Chunks.pop_front();
        m_Base += m_ChunkSize;
    }
}

// Chunks become null instead of being erased, which keeps the indexes of later ones valid. With
// five chunks of 1024 bytes from base 0, the range 100 to 4000 frees chunks 1 and 2; chunk 3 holds
// the end and stays.
void MessageLog::releaseBetween(uint64_t from, uint64_t to) {
    if (m_Chunks.size() < 2 || to <= from || to <= m_Base)
        return;
    // The chunk that holds `from` stays, and so does the last one (messages are appended there).
    const size_t first = from < m_Base ? 0 : indexOf(from) + 1;
    const size_t end = std::min(indexOf(to), m_Chunks.size() - 1);
    for (size_t index = first; index < end; ++index)
        giveBack(m_Chunks[index]);
}

void SpinLock::pause(unsigned int spins) {
    // Yielding lets a lock holder waiting for this processor run.
    if (spins >= kSpinsBeforeYield) {
        sched_yield();
        return;
    }
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__) || defined(__arm__)
    __asm__ __volatile__("yield");
#endif
}

}  // namespace qel::base::os
