/*
 * Packs messages end to end into chunks, so that one gathering write can send many of them. New
 * messages go into the last chunk, take moves chunks from the front into a batch, and buffers
 * points at the batch's bytes without copying them. The batch must therefore stay untouched until
 * the write is done; recycle then keeps some of its chunks for reuse.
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

}  // namespace

void MessageChunks::append(const char* data, size_t length) {
    // A message is never split: with 16000 of 16384 bytes used, one of 500 bytes starts a new
    // chunk and 384 bytes stay unused.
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

// With maxBytes 20000 and chunks holding 16000 and 5000 bytes, only the first is taken, since both
// would make 21000.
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

void MessageChunks::recycle(Batch& batch) {
    for (Chunk& chunk : batch) {
        // Chunks made larger for one long message are freed by the clear below, so spares hold no
        // more than kChunkSize each.
        if (m_Spare.size() >= kSpareChunks || chunk.capacity != kChunkSize)
            continue;
        chunk.used = 0;
        chunk.messages = 0;
        m_Spare.push_back(std::move(chunk));
    }
    batch.clear();
}

size_t MessageChunks::clear() {
    const size_t dropped = m_Messages;
    m_Chunks.clear();
    m_Messages = 0;
    return dropped;
}

std::vector<boost::asio::const_buffer> MessageChunks::buffers(const Batch& batch) {
    std::vector<boost::asio::const_buffer> out;
    out.reserve(batch.size());
    for (const Chunk& chunk : batch)
        out.emplace_back(chunk.bytes.get(), chunk.used);
    return out;
}

void SpinLock::pause(unsigned int spins) {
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
