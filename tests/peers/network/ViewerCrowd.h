#pragma once

// Many viewers of a server output at once: sockets of the test's own, connected together and
// read by one thread of the test, except those told to stall, which never read. Each stream
// that is read is checked as it arrives (so that hundreds of viewers need no copy of what they
// got): it must split into whole messages from its first byte on, and each writer's records
// (RacingWriters) must come in the order they were written.

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "NetworkPeers.h"
#include "support/DltMessages.h"

namespace qel::test::net {

// What one viewer's stream held, checked message by message.
struct StreamCheck {
    // Bytes of a message that has not arrived whole yet.
    std::string partial;
    unsigned long messages = 0;
    // Bytes that cannot start a message: the stream lost its framing.
    bool broken = false;
    // Messages whose counter does not follow the previous one's (a gap: messages missed).
    unsigned long counterGaps = 0;
    // Each writer's last record number seen, and records that came out of order or twice.
    std::vector<long> lastOfWriter = std::vector<long>(RacingWriters::kWriters, -1);
    unsigned long outOfOrder = 0;
    // Writer records missing between the first and the last seen of each writer.
    unsigned long missingWriterRecords = 0;
    unsigned long writerRecords = 0;
    std::string firstText;
    bool sawEnd = false;
    // Messages since the last one whose text is `marker` (all of them while none came).
    std::string marker;
    unsigned long sinceMarker = 0;
    unsigned long markers = 0;

    // Ended at a message boundary, every message whole, every writer in order.
    bool whole() const { return !broken && partial.empty() && outOfOrder == 0; }

    void add(const char* data, size_t length) {
        if (broken)
            return;
        partial.append(data, length);
        size_t at = 0;
        const auto* p = reinterpret_cast<const unsigned char*>(partial.data());
        while (partial.size() - at >= 4) {
            const size_t size = (size_t(p[at + 2]) << 8) | p[at + 3];
            // Every message of the output carries a standard and an extended header.
            if ((p[at] & 0x01) == 0 || size < 4) {
                broken = true;
                return;
            }
            if (size > partial.size() - at)
                break;
            dlt::Message m;
            if (!dlt::parseMessage(p + at, size, m)) {
                broken = true;
                return;
            }
            take(m);
            at += size;
        }
        partial.erase(0, at);
    }

private:
    void take(const dlt::Message& m) {
        if (messages > 0 && m.mcnt != static_cast<uint8_t>(m_LastCounter + 1))
            ++counterGaps;
        m_LastCounter = m.mcnt;
        if (messages++ == 0)
            firstText = m.text();
        if (!marker.empty() && m.text() == marker) {
            ++markers;
            sinceMarker = 0;
        } else {
            ++sinceMarker;
        }
        unsigned int w = 0;
        long n = 0;
        if (m.ctid == "CTXT" || sscanf(m.text().c_str(), "w%u %ld", &w, &n) != 2 ||
            w >= RacingWriters::kWriters)
            return;
        ++writerRecords;
        if (n <= lastOfWriter[w])
            ++outOfOrder;
        else if (lastOfWriter[w] >= 0)
            missingWriterRecords += static_cast<unsigned long>(n - lastOfWriter[w] - 1);
        lastOfWriter[w] = std::max(lastOfWriter[w], n);
    }

    uint8_t m_LastCounter = 0;
};

class ViewerCrowd {
public:
    // Connects `count` viewers to the port together; the first `stalled` of them never read and
    // have a small receive buffer, so that they fill up soon. With `slowly`, the others take at
    // most 16 KiB each per millisecond, slower than threads that log flat out.
    ViewerCrowd(unsigned short port, size_t count, size_t stalled = 0, bool slowly = false,
                const std::string& marker = "")
        : m_Viewers(count), m_Stalled(stalled), m_Slowly(slowly) {
        for (Viewer& v : m_Viewers)
            v.check.marker = marker;
        sockaddr_in peer{};
        peer.sin_family = AF_INET;
        peer.sin_port = htons(port);
        peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        for (size_t i = 0; i < count; ++i) {
            Viewer& v = m_Viewers[i];
            v.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            if (v.fd < 0)
                continue;
            // Small buffers: the stalled ones fill up soon, and the kernel holds little of
            // what the others are sent, however many there are.
            const int buffer = i < stalled ? 4096 : 64 * 1024;
            ::setsockopt(v.fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof(buffer));
            if (::connect(v.fd, reinterpret_cast<sockaddr*>(&peer), sizeof(peer)) != 0 &&
                errno != EINPROGRESS)
                v.failed = true;
        }
        // A full accept queue makes the kernel retry a connection a second later: wait for all.
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        for (size_t i = 0; i < count; ++i) {
            Viewer& v = m_Viewers[i];
            while (v.fd >= 0 && !v.failed && std::chrono::steady_clock::now() < deadline) {
                pollfd writable{v.fd, POLLOUT, 0};
                if (::poll(&writable, 1, 100) == 1)
                    break;
            }
            int error = 0;
            socklen_t length = sizeof(error);
            if (v.fd < 0 || ::getsockopt(v.fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 ||
                error != 0)
                v.failed = true;
        }
        m_Reader = std::thread([this] { readAll(); });
    }
    ~ViewerCrowd() {
        stopReading();
        for (Viewer& v : m_Viewers)
            if (v.fd >= 0)
                ::close(v.fd);
    }
    ViewerCrowd(const ViewerCrowd&) = delete;
    ViewerCrowd& operator=(const ViewerCrowd&) = delete;

    size_t size() const { return m_Viewers.size(); }
    size_t connected() const {
        size_t n = 0;
        for (const Viewer& v : m_Viewers)
            n += !v.failed;
        return n;
    }
    // Messages that reached viewer i so far.
    unsigned long messages(size_t i) {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Viewers[i].check.messages;
    }
    // Whether every viewer that reads has at least `count` messages.
    bool everyReaderHas(unsigned long count) {
        std::lock_guard<std::mutex> lock(m_Mutex);
        for (size_t i = m_Stalled; i < m_Viewers.size(); ++i)
            if (m_Viewers[i].check.messages < count)
                return false;
        return true;
    }
    // The fewest messages a viewer that reads has, and how many have that few.
    std::string fewest() {
        std::lock_guard<std::mutex> lock(m_Mutex);
        unsigned long least = ~0UL;
        size_t with = 0;
        for (size_t i = m_Stalled; i < m_Viewers.size(); ++i) {
            const unsigned long n = m_Viewers[i].check.messages;
            with = n < least ? 1 : with + (n == least);
            least = std::min(least, n);
        }
        return std::to_string(with) + " viewers with " + std::to_string(least) + " messages";
    }
    // Whether every viewer that reads saw the server close its connection.
    bool everyReaderEnded() {
        std::lock_guard<std::mutex> lock(m_Mutex);
        for (size_t i = m_Stalled; i < m_Viewers.size(); ++i)
            if (!m_Viewers[i].check.sawEnd)
                return false;
        return true;
    }
    // The check of viewer i; a stalled viewer first reads what has arrived for it.
    StreamCheck check(size_t i) {
        if (i < m_Stalled)
            readWaiting(i);
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Viewers[i].check;
    }
    // Reads what has arrived for a stalled viewer, without waiting; false once its connection
    // ended.
    bool readWaiting(size_t i) {
        Viewer& v = m_Viewers[i];
        char chunk[65536];
        while (!v.check.sawEnd && !v.failed) {
            const ssize_t n = ::recv(v.fd, chunk, sizeof(chunk), MSG_DONTWAIT);
            if (n < 0 && (errno == EAGAIN || errno == EINTR))
                break;
            std::lock_guard<std::mutex> lock(m_Mutex);
            if (n <= 0)
                v.check.sawEnd = true;
            else
                v.check.add(chunk, static_cast<size_t>(n));
        }
        return !v.check.sawEnd;
    }
    // The local port of viewer i (names its connection in /proc/net/tcp).
    unsigned short localPort(size_t i) const {
        sockaddr_in self{};
        socklen_t length = sizeof(self);
        if (::getsockname(m_Viewers[i].fd, reinterpret_cast<sockaddr*>(&self), &length) != 0)
            return 0;
        return ntohs(self.sin_port);
    }
    void stopReading() {
        m_Stop.store(true);
        if (m_Reader.joinable())
            m_Reader.join();
    }

private:
    struct Viewer {
        int fd = -1;
        bool failed = false;
        StreamCheck check;
    };

    void readAll() {
        std::vector<pollfd> fds;
        std::vector<size_t> index;
        std::vector<char> chunk(1 << 16);
        while (!m_Stop.load()) {
            fds.clear();
            index.clear();
            {
                std::lock_guard<std::mutex> lock(m_Mutex);
                for (size_t i = m_Stalled; i < m_Viewers.size(); ++i) {
                    if (m_Viewers[i].failed || m_Viewers[i].check.sawEnd)
                        continue;
                    fds.push_back({m_Viewers[i].fd, POLLIN, 0});
                    index.push_back(i);
                }
            }
            if (fds.empty()) {
                std::this_thread::sleep_for(5ms);
                continue;
            }
            if (::poll(fds.data(), fds.size(), 50) <= 0)
                continue;
            if (m_Slowly)
                std::this_thread::sleep_for(1ms);
            // One read for each viewer in turn, so that all of them are read alike.
            for (size_t k = 0; k < fds.size(); ++k) {
                if (fds[k].revents == 0)
                    continue;
                const ssize_t n =
                    ::recv(fds[k].fd, chunk.data(), m_Slowly ? 16384 : chunk.size(), MSG_DONTWAIT);
                std::lock_guard<std::mutex> lock(m_Mutex);
                StreamCheck& check = m_Viewers[index[k]].check;
                if (n > 0)
                    check.add(chunk.data(), static_cast<size_t>(n));
                else if (n == 0 || (errno != EAGAIN && errno != EINTR))
                    check.sawEnd = true;
            }
        }
    }

    std::vector<Viewer> m_Viewers;
    size_t m_Stalled;
    bool m_Slowly;
    std::mutex m_Mutex;
    std::atomic<bool> m_Stop{false};
    std::thread m_Reader;
};

// Paces records of one size by what a dlt-receive has stored, so that it stays at most `window`
// records behind the logging thread whatever else runs on the machine. The size a record takes
// in its file is measured on a first record (`calibrate`), logged while nothing else is.
class PacedBy {
public:
    PacedBy(const DltReceive& viewer, unsigned int window) : m_Viewer(viewer), m_Window(window) {}

    bool calibrate(const std::function<void()>& log, const std::string& text) {
        const size_t before = m_Viewer.storedBytes();
        log();
        if (!m_Viewer.waitFor([&](const auto& m) { return hasText(m, text); }))
            return false;
        m_Base = m_Viewer.storedBytes();
        m_RecordSize = m_Base - before;
        return m_RecordSize > 0;
    }
    // Before record `i` (counted from 0 after the calibration); false when the viewer stopped
    // keeping up.
    bool before(unsigned int i) {
        if (i < m_Window || i % 16 != 0)
            return true;
        const size_t wanted = m_Base + (i - m_Window) * m_RecordSize;
        return eventually([&] { return m_Viewer.storedBytes() >= wanted; }, 30s);
    }

private:
    const DltReceive& m_Viewer;
    unsigned int m_Window;
    size_t m_Base = 0;
    size_t m_RecordSize = 0;
};

}  // namespace qel::test::net
