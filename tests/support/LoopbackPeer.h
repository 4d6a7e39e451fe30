#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qel::test {

// The far ends of the network outputs on 127.0.0.1, served by one thread of the test: a
// listener (the collector of a client output) and connections it opens itself (viewers of a
// server output). Every connection is read as soon as bytes come, unless it is told to stall,
// and what it read is kept (or only counted) in the order the connections were made.
//
// A stalled connection reads nothing, so that its socket and the sender's fill up; it can then
// be ended with a reset, after its unread bytes were peeked at (they are lost with the reset,
// but the test knows what they were). Calls may come from any thread of the test; the peer's
// thread carries them out.
class LoopbackPeer {
public:
    struct Options {
        // Keep the bytes of every connection; otherwise only their number.
        bool keepBytes = true;
        // SO_RCVBUF of the connections (0: the system's), set before they connect or listen,
        // so that a stalled one fills up soon.
        int receiveBuffer = 0;
        // New connections start stalled.
        bool stalled = false;
        // A slow reader: at most this many bytes of a connection at a time (0: all there is),
        // and a pause of the peer after every round of reads.
        size_t readChunk = 0;
        std::chrono::microseconds readPause{0};
    };

    LoopbackPeer();
    explicit LoopbackPeer(const Options& options);
    ~LoopbackPeer();
    LoopbackPeer(const LoopbackPeer&) = delete;
    LoopbackPeer& operator=(const LoopbackPeer&) = delete;

    // Listens on `port`, or on a free loopback port; false when it could not be had.
    bool listen(unsigned short port = 0);
    unsigned short port() const { return m_Port; }
    // Stops accepting (the port is closed; the connections stay).
    void stopListening();

    // Opens a connection to a server on this machine; its index, or -1 when refused.
    int connect(unsigned short port);

    // Connections in the order they were made (accepted or opened).
    size_t connections() const;
    // A connection's bytes read so far (empty when bytes are not kept).
    std::string bytes(size_t connection) const;
    unsigned long long byteCount(size_t connection) const;
    // Whether the other side has closed or reset it (everything before that was read).
    bool ended(size_t connection) const;
    // Bytes its socket held unread when it was reset (peeked at first).
    std::string heldAtReset(size_t connection) const;

    // Stalls or resumes one connection (the peer's own reads only).
    void setReading(size_t connection, bool reading);
    // Ends a connection from this side: an orderly close, or a reset that discards what its
    // socket holds unread (kept apart in heldAtReset).
    void close(size_t connection, bool reset = false);
    // Closes every connection made so far (newer ones are not affected).
    void closeAll(bool reset = false);

    // Bytes its socket holds that this end has not read.
    size_t unread(size_t connection) const;
    // Whether this end of a connection stalls its sender: it advertises no room and has
    // acknowledged every byte it received, so that nothing moves and what the sender counts as
    // delivered is final. The sender's state is the kernel's, so this holds for a sender in any
    // process of this machine.
    bool stallsSender(size_t connection) const;

    // Polls `condition` (taking the peer's lock) until it holds; false after `timeout`.
    bool waitFor(const std::function<bool(const LoopbackPeer&)>& condition,
                 std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

private:
    struct Connection;

    void serve();
    // Runs `command` on the peer's thread and waits for it.
    void run(const std::function<void()>& command);
    void wake();
    void readFrom(Connection& c);
    void acceptAll();
    int newSocket() const;

    Options m_Options;
    int m_Listener = -1;
    unsigned short m_Port = 0;
    int m_Wake[2] = {-1, -1};
    mutable std::mutex m_Mutex;
    std::condition_variable m_Done;
    std::vector<std::function<void()>> m_Commands;
    unsigned long m_Issued = 0;
    unsigned long m_Completed = 0;
    std::vector<std::unique_ptr<Connection>> m_Connections;
    bool m_Stop = false;
    std::thread m_Thread;
};

// A blocking TCP client of the test: a viewer of a server output, a peer of a collector or an
// IPC server. It reads only when asked, on the calling thread, so that a client that does not
// read stalls its server (all the sooner with a small receive buffer).
class LoopbackClient {
public:
    // Connects to `port` on 127.0.0.1, or on `address` (IPv4); a receive buffer > 0 is set
    // before connecting.
    explicit LoopbackClient(unsigned short port, int receiveBuffer = 0);
    LoopbackClient(const char* address, unsigned short port, int receiveBuffer = 0);
    ~LoopbackClient();
    LoopbackClient(const LoopbackClient&) = delete;
    LoopbackClient& operator=(const LoopbackClient&) = delete;

    bool connected() const { return m_Fd >= 0 && m_Error == 0; }
    // errno of a refused connect.
    int error() const { return m_Error; }
    unsigned short localPort() const;
    int fd() const { return m_Fd; }

    // Sends every byte (blocking while the other side's socket is full).
    bool write(const std::string& bytes);
    // One read of at most `most` bytes once some arrived within `wait`; empty when none came or
    // the other side closed the connection (then ended()).
    std::string readSome(size_t most, std::chrono::milliseconds wait);
    // Reads until `count` bytes arrived, the other side closed the connection or it stayed
    // quiet for `quiet`.
    std::string read(size_t count, std::chrono::milliseconds quiet);
    std::string readUntilQuiet(std::chrono::milliseconds quiet) {
        return read(std::string::npos / 2, quiet);
    }
    // What has arrived so far, without waiting.
    std::string take() { return read(std::string::npos / 2, std::chrono::milliseconds(0)); }
    // True once the other side closed the connection (end of file or a reset), within
    // `timeout`, after any bytes still on the way (given to `into`, or dropped).
    bool seesEnd(std::chrono::milliseconds timeout, std::string* into = nullptr);
    bool ended() const { return m_Ended; }

    // Closes with a reset instead of an orderly shutdown.
    void reset();
    void close();

private:
    int m_Fd = -1;
    int m_Error = 0;
    bool m_Ended = false;
};

}  // namespace qel::test
