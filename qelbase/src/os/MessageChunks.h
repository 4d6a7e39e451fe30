#pragma once

#include <stddef.h>

#include <atomic>
#include <deque>
#include <memory>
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
