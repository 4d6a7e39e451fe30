#pragma once

// The peers of the network outputs, as the tests start them: Debian's dlt-receive as a viewer of
// a server output, the tests' own collector (qel_test_collector) for a client output, and a raw
// viewer socket that reads only when told to. Everything runs on 127.0.0.1 and is stopped by pid.

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>

#include <qel/base/config/Configuration.h>
#include <qel/base/config/ConfigurationImpl.h>
#include <qel/base/ipc/IPC.pb.h>
#include <qel/base/log/Context.h>
#include <qel/base/log/Logger.h>

#include "support/ChildProcess.h"
#include "support/DltMessages.h"
#include "support/Eventually.h"
#include "support/LoopbackPeer.h"
#include "support/Ports.h"
#include "support/TempDir.h"

namespace qel::test::net {

using qel::test::eventually;  // for the tests that use this namespace
using qel::test::kernelQueuedBytes;
using qel::test::listeningOn;

using namespace std::chrono_literals;

// Splits a stream without storage headers (what a server output serves and a client output
// sends). `complete` tells whether the stream ended at a message boundary; the split stops at
// the first bytes that do not start a message.
inline std::vector<dlt::Message> splitStream(const std::string& bytes, bool* complete = nullptr) {
    std::vector<dlt::Message> out;
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    size_t at = 0;
    while (at < bytes.size()) {
        dlt::Message m;
        if (!dlt::parseMessage(p + at, bytes.size() - at, m))
            break;
        at += m.size;
        out.push_back(std::move(m));
    }
    if (complete)
        *complete = at == bytes.size();
    return out;
}

// Splits what an IPC client output sends ('[', '&', header length, header, payload) into the
// messages a collector's stream makes of the pieces. `complete` tells whether the stream ended
// at a frame boundary; the split stops at the first bytes that do not start a frame.
inline std::vector<dlt::Message> splitIpcStream(const std::string& bytes,
                                                bool* complete = nullptr) {
    std::vector<dlt::Message> out;
    size_t at = 0;
    while (at < bytes.size()) {
        if (bytes.size() - at < 3 || bytes[at] != '[' || bytes[at + 1] != '&')
            break;
        size_t p = at + 2;
        uint64_t headerLength = 0;
        bool varint = false;
        for (unsigned int shift = 0; p < bytes.size() && shift < 64; shift += 7) {
            const auto byte = static_cast<unsigned char>(bytes[p++]);
            headerLength |= static_cast<uint64_t>(byte & 0x7F) << shift;
            if ((byte & 0x80) == 0) {
                varint = true;
                break;
            }
        }
        IPC::Packet header;
        if (!varint || bytes.size() - p < headerLength ||
            !header.ParseFromArray(bytes.data() + p, static_cast<int>(headerLength)))
            break;
        p += headerLength;
        const size_t payload = header.payload_size();
        if (bytes.size() - p < payload || payload + 4 > 0xFFFF)
            break;
        // HTYP, MCNT and LEN in front of the piece, as a collector's stream frames it.
        std::string framed{static_cast<char>(0x15), 0, static_cast<char>((payload + 4) >> 8),
                           static_cast<char>((payload + 4) & 0xFF)};
        framed.append(bytes, p, payload);
        dlt::Message m;
        if (!dlt::parseMessage(reinterpret_cast<const unsigned char*>(framed.data()), framed.size(),
                               m))
            break;
        out.push_back(std::move(m));
        at = p + payload;
    }
    if (complete)
        *complete = at == bytes.size();
    return out;
}

// The messages of one application (the library's own records and the announcements included).
inline std::vector<dlt::Message> ofApplication(const std::vector<dlt::Message>& all,
                                               const std::string& apid) {
    std::vector<dlt::Message> out;
    for (const auto& m : all)
        if (m.apid == apid)
            out.push_back(m);
    return out;
}

// The texts of the records whose text starts with `prefix`, in stream order.
inline std::vector<std::string> textsStartingWith(const std::vector<dlt::Message>& all,
                                                  const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& m : all)
        if (m.ctid != "CTXT" && m.text().compare(0, prefix.size(), prefix) == 0)
            out.push_back(m.text());
    return out;
}

// The context id a stream's announcement gives to the context `name`.
inline std::string idOf(const std::vector<dlt::Message>& all, const std::string& name) {
    for (const auto& m : all)
        if (m.ctid == "CTXT" && m.args.size() > 1 && m.args[0].bytes == name)
            return m.args[1].bytes;
    return "";
}

// Position of the first record with this text; -1 when there is none.
inline long indexOf(const std::vector<dlt::Message>& all, const std::string& text) {
    for (size_t i = 0; i < all.size(); ++i)
        if (all[i].ctid != "CTXT" && all[i].text() == text)
            return static_cast<long>(i);
    return -1;
}

inline bool hasText(const std::vector<dlt::Message>& all, const std::string& text) {
    return indexOf(all, text) >= 0;
}

// The content queue's reports (the startup logger's replay report left out).
inline std::vector<std::string> queueReports(const std::vector<dlt::Message>& all) {
    std::vector<std::string> out;
    for (const std::string& text : textsStartingWith(all, "Queue saved:"))
        if (text.find("(startup)") == std::string::npos)
            out.push_back(text);
    return out;
}

// Threads that each log "w<writer> <n>", n counting up, as fast as they can until stopped
// (also when a test ends early: no thread is left running).
class RacingWriters {
public:
    static constexpr unsigned int kWriters = 4;

    explicit RacingWriters(base::log::ContextStandard& context) {
        for (unsigned int w = 0; w < kWriters; ++w) {
            m_Threads.emplace_back([this, &context, w] {
                for (unsigned int n = 0; !m_Stop.load(); ++n) {
                    context.warn("w%u %u", w, n);
                    m_Written.fetch_add(1, std::memory_order_relaxed);
                    if (n % 16 == 0)
                        std::this_thread::yield();
                }
            });
        }
    }
    ~RacingWriters() { stop(); }
    RacingWriters(const RacingWriters&) = delete;
    RacingWriters& operator=(const RacingWriters&) = delete;

    void stop() {
        m_Stop.store(true);
        for (auto& t : m_Threads)
            if (t.joinable())
                t.join();
    }
    // Records written so far, by all writers.
    unsigned long written() const { return m_Written.load(); }
    // Waits until the writers have written `more` records beyond what they had written.
    bool writeMore(unsigned long more) const {
        const unsigned long target = written() + more;
        return eventually([&] { return written() >= target; });
    }

    // Expects each writer's records in `all` in the order it wrote them, none twice; `last`
    // (kWriters entries, -1 at first) carries the order from one stream to the next. Returns
    // how many writer records there were.
    static unsigned long expectInOrder(const std::vector<dlt::Message>& all,
                                       std::vector<long>& last) {
        unsigned long seen = 0;
        for (const auto& m : all) {
            unsigned int w = 0;
            long n = 0;
            if (m.ctid == "CTXT" || sscanf(m.text().c_str(), "w%u %ld", &w, &n) != 2 ||
                w >= kWriters)
                continue;
            ++seen;
            EXPECT_GT(n, last[w]) << "w" << w << " out of order or twice";
            last[w] = n;
        }
        return seen;
    }

private:
    std::atomic<bool> m_Stop{false};
    std::atomic<unsigned long> m_Written{0};
    std::vector<std::thread> m_Threads;
};

inline std::vector<std::string> numbered(const std::string& prefix, unsigned int from,
                                         unsigned int to) {
    std::vector<std::string> out;
    for (unsigned int i = from; i < to; ++i)
        out.push_back(prefix + std::to_string(i));
    return out;
}

// The configuration of the outputs started from now on (section "main"); the server port stays
// on the loopback interface.
class MainSection {
public:
    explicit MainSection(const std::map<std::string, std::string>& keys = {}) {
        std::string text = "[main]\nsocket_bind_address=127.0.0.1\n";
        for (const auto& [key, value] : keys)
            text += key + "=" + value + "\n";
        m_Config = boost::make_shared<base::config::ConfigurationImpl>();
        m_Config->loadString(text);
        base::config::Configuration::setPointer(m_Config);
    }
    ~MainSection() { base::config::Configuration::removePointer(m_Config); }
    MainSection(const MainSection&) = delete;
    MainSection& operator=(const MainSection&) = delete;

private:
    boost::shared_ptr<base::config::ConfigurationImpl> m_Config;
};

// Starts the server output, as the logger's first output, on a free loopback port; 0 when none
// could be had.
inline unsigned short startServerOnFreePort(bool withStorageHeader = false) {
    for (int attempt = 0; attempt < 5; ++attempt) {
        const unsigned short port = freeLoopbackPort();
        if (port != 0 && base::log::Logger::startServer(port, withStorageHeader))
            return port;
    }
    return 0;
}

inline bool dltReceiveAvailable() {
    return ::access(QEL_DLT_RECEIVE, X_OK) == 0;
}

// dlt-receive connected to a server: it stores what it gets (with storage headers stamped at
// reception) and prints its decoding of every message.
class DltReceive {
public:
    DltReceive(const TempDir& dir, const std::string& name)
        : m_Stored(dir.file(name + ".dlt")), m_Shown(dir.file(name + ".txt")) {}

    bool start(unsigned short port) {
        return m_Process.start(
            {QEL_DLT_RECEIVE, "-a", "-o", m_Stored, "-p", std::to_string(port), "127.0.0.1"},
            m_Shown);
    }
    void stop() { m_Process.stop(); }
    bool running() { return m_Process.running(); }
    pid_t pid() const { return m_Process.pid(); }

    std::vector<dlt::Message> messages(bool* complete = nullptr) const {
        return dlt::splitStored(readFile(m_Stored), complete);
    }
    // Bytes it has stored so far (it writes each message as it arrives).
    size_t storedBytes() const {
        struct stat info {};
        return ::stat(m_Stored.c_str(), &info) == 0 ? static_cast<size_t>(info.st_size) : 0;
    }
    bool waitFor(const std::function<bool(const std::vector<dlt::Message>&)>& done,
                 std::chrono::milliseconds timeout = 10s) const {
        return eventually([&] { return done(messages()); }, timeout);
    }
    // dlt-receive's decoding, one line per message.
    std::vector<std::string> shownLines() const {
        std::vector<std::string> lines;
        const std::string all = readFile(m_Shown);
        size_t at = 0;
        while (at < all.size()) {
            const size_t end = all.find('\n', at);
            lines.push_back(all.substr(at, end == std::string::npos ? end : end - at));
            if (end == std::string::npos)
                break;
            at = end + 1;
        }
        return lines;
    }

private:
    std::string m_Stored;
    std::string m_Shown;
    BackgroundProcess m_Process;
};

// The tests' own collector (qel_test_collector) on a port of the test's choosing; it can be
// killed and started again on the same port.
class Collector {
public:
    explicit Collector(const TempDir& dir) : m_Dir(dir.path()), m_Log(dir.file("collector.out")) {}
    ~Collector() { m_Process.stop(); }

    bool start(unsigned short port, long long closeAfter = -1) {
        std::vector<std::string> argv{QEL_TEST_COLLECTOR, std::to_string(port), m_Dir};
        if (closeAfter >= 0) {
            argv.push_back("--close-after");
            argv.push_back(std::to_string(closeAfter));
        }
        if (!m_Process.start(argv, m_Log))
            return false;
        const std::string ready = "listening " + std::to_string(m_Process.pid()) + "\n";
        if (!eventually([&] {
                return readFile(m_Log).find(ready) != std::string::npos || !m_Process.running();
            }) ||
            !m_Process.running())
            return false;
        m_Pids.push_back(m_Process.pid());
        return true;
    }
    // Gone at once, as a crashed collector: what it had not read yet is lost.
    void kill() {
        m_Process.signal(SIGKILL);
        m_Process.wait(5s);
    }
    // Reads what its connections still hold, then exits.
    int stop() { return m_Process.stop(); }
    int wait(std::chrono::milliseconds timeout) { return m_Process.wait(timeout); }
    bool running() { return m_Process.running(); }
    const std::string& log() const { return m_Log; }

    // The bytes of every connection, in the order the connections were accepted.
    std::vector<std::string> connections() const {
        std::vector<std::string> out;
        for (pid_t pid : m_Pids) {
            for (unsigned int n = 0;; ++n) {
                const std::string path =
                    m_Dir + "/" + std::to_string(pid) + "." + std::to_string(n) + ".bin";
                if (::access(path.c_str(), F_OK) != 0)
                    break;
                out.push_back(readFile(path));
            }
        }
        return out;
    }
    std::string allBytes() const {
        std::string all;
        for (const auto& c : connections())
            all += c;
        return all;
    }

private:
    std::string m_Dir;
    std::string m_Log;
    BackgroundProcess m_Process;
    std::vector<pid_t> m_Pids;
};

// A viewer socket of the test's own that keeps everything it read. A small receive buffer makes
// one that does not read stall the server quickly.
class RawViewer : public LoopbackClient {
public:
    explicit RawViewer(unsigned short port, int receiveBuffer = 0)
        : LoopbackClient(port, receiveBuffer) {}

    // Reads until the stream stays quiet for `quiet` or the server closes it; everything read
    // so far.
    std::string readUntilQuiet(std::chrono::milliseconds quiet = 300ms) {
        m_Bytes += LoopbackClient::readUntilQuiet(quiet);
        return m_Bytes;
    }
    const std::string& bytes() const { return m_Bytes; }
    bool sawEnd() const { return ended(); }

private:
    std::string m_Bytes;
};

// Entries of a /proc directory (descriptors, threads).
inline size_t entriesOf(const char* directory) {
    size_t count = 0;
    if (DIR* dir = ::opendir(directory)) {
        while (const dirent* entry = ::readdir(dir))
            if (entry->d_name[0] != '.')
                ++count;
        ::closedir(dir);
    }
    return count;
}

}  // namespace qel::test::net
