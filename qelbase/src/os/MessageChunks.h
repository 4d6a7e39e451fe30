#pragma once

#include <stddef.h>
#include <stdint.h>
#include <sys/uio.h>

#include <atomic>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/buffer.hpp>

namespace qel::base::os {

// Whole messages waiting for one socket, copied one behind the other into chunks: a message
// costs an allocation only when a chunk fills up (none once emptied chunks come back), and a
// write takes many messages at once. Not synchronised; its owner guards it.
class MessageChunks {
public:
    struct Chunk {
        std::unique_ptr<char[]> bytes;
        size_t capacity = 0;
        size_t used = 0;
        unsigned int messages = 0;
    };
    // Messages taken for one write.
    using Batch = std::vector<Chunk>;

    // Copies a message behind the others; throws std::bad_alloc when no chunk can be had.
    void append(const char* data, size_t length);
    // Moves the oldest messages into `batch`: whole chunks up to `maxBytes`, at least one.
    // Returns how many messages it took.
    unsigned int take(Batch& batch, size_t maxBytes);
    // Keeps emptied chunks of a written batch for later messages and empties the batch.
    void recycle(Batch& batch);
    // Drops every waiting message and returns how many there were.
    size_t clear();

    size_t messages() const { return m_Messages; }
    bool empty() const { return m_Chunks.empty(); }

    // The buffers of a batch for one gathering write.
    static std::vector<boost::asio::const_buffer> buffers(const Batch& batch);

private:
    std::deque<Chunk> m_Chunks;
    size_t m_Messages = 0;
    std::vector<Chunk> m_Spare;
};

// Messages one behind the other in fixed-size chunks that several readers walk at their own pace:
// one copy of a message serves every reader. Positions count bytes from the first message ever
// appended and message indices count messages, so a reader keeps just a position; the log keeps
// where every message starts, so that a reader can be moved to a message boundary and the
// messages between two positions can be counted. A message may span chunks. The chunks before the
// oldest position any reader needs are given back (release), and so may be those between two
// positions nobody needs (releaseBetween), a few kept for later messages, so the log costs no
// allocation while its readers keep up. Not synchronised; its owner guards it. A reader may read
// the bytes between two positions without the owner's lock while others append, as long as
// nobody releases them meanwhile: appending never moves or changes bytes already there.
class MessageLog {
public:
    explicit MessageLog(size_t chunkSize);
    ~MessageLog();
    MessageLog(const MessageLog&) = delete;
    MessageLog& operator=(const MessageLog&) = delete;

    // Copies a message behind the others; throws std::bad_alloc, leaving the log as it was, when
    // no chunk can be had.
    void append(const char* data, size_t length);

    // The position after the last byte, and the index the next message will have.
    uint64_t tail() const { return m_Tail; }
    uint64_t messages() const { return m_Messages; }
    size_t chunkSize() const { return m_ChunkSize; }

    // The positions below are those of bytes still held, or the tail.
    // The index of the message that starts at or contains `position` (messages() at the tail),
    // and whether a message starts there (or it is the tail).
    uint64_t messageAt(uint64_t position) const;
    bool isBoundary(uint64_t position) const;
    // The first message start at or after `position`, looking no further than `limit` (which it
    // returns when there is none before it).
    uint64_t boundaryAtOrAfter(uint64_t position, uint64_t limit) const;
    uint64_t boundaryAtOrAfter(uint64_t position) const {
        return boundaryAtOrAfter(position, m_Tail);
    }
    // The end of a write that starts at `position`: the last boundary at most `maxBytes` ahead,
    // or the end of the message at `position` when that is further.
    uint64_t writeEnd(uint64_t position, size_t maxBytes) const;

    // Fills up to `maxBuffers` buffers with the bytes from `from` to `to`; returns how many.
    size_t buffers(uint64_t from, uint64_t to, iovec* out, size_t maxBuffers) const;
    // Appends the bytes from `from` to `to` to `out`.
    void copy(uint64_t from, uint64_t to, std::string& out) const;

    // Gives back every chunk that lies wholly before `position`.
    void release(uint64_t position);
    // Gives back every chunk that lies wholly after `from` and before `to`, except the last.
    void releaseBetween(uint64_t from, uint64_t to);
    // Bytes of the chunks held, spare ones included.
    size_t heldBytes() const { return (m_Held + m_Spare.size()) * m_ChunkSize; }

private:
    struct Chunk {
        std::unique_ptr<char[]> bytes;
        // Index of the first message that starts at or after the chunk's first byte.
        uint64_t firstMessage = 0;
        // Offsets of the messages that start in this chunk.
        std::vector<uint16_t> starts;
    };

    size_t indexOf(uint64_t position) const {
        return static_cast<size_t>((position - m_Base) / m_ChunkSize);
    }
    uint64_t baseOf(size_t index) const { return m_Base + index * m_ChunkSize; }
    std::unique_ptr<Chunk> newChunk();
    void giveBack(std::unique_ptr<Chunk>& chunk);

    size_t m_ChunkSize;
    // The chunks from position m_Base on; those given back between two positions are empty.
    std::deque<std::unique_ptr<Chunk>> m_Chunks;
    uint64_t m_Base = 0;
    size_t m_Held = 0;
    std::vector<std::unique_ptr<Chunk>> m_Spare;
    uint64_t m_Tail = 0;
    uint64_t m_Messages = 0;
};

// A lock held for a few memory operations at a time, by threads that must not wait in the
// kernel for each other: waiting is spinning (and yielding the processor only when the holder
// seems to have been preempted), so neither side ever needs a system call to wake the other.
class SpinLock {
public:
    void lock() {
        for (unsigned int spins = 0; m_Locked.exchange(true, std::memory_order_acquire);) {
            while (m_Locked.load(std::memory_order_relaxed))
                pause(++spins);
        }
    }
    void unlock() { m_Locked.store(false, std::memory_order_release); }

    class Guard {
    public:
        explicit Guard(SpinLock& lock) : m_Lock(lock) { m_Lock.lock(); }
        ~Guard() { m_Lock.unlock(); }
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;

    private:
        SpinLock& m_Lock;
    };

private:
    static void pause(unsigned int spins);

    std::atomic<bool> m_Locked{false};
};

}  // namespace qel::base::os
