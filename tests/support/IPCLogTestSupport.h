#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/make_shared.hpp>

#include <qel/base/config/Configuration.h>
#include <qel/base/config/ConfigurationImpl.h>
#include <qel/base/log/ILogStream.h>

#include "support/IPCTestSupport.h"
#include "support/LoopbackPeer.h"

#include "support/Eventually.h"

namespace qel::test::ipc {

using qel::test::eventually;  // for the tests that use this namespace

using namespace std::chrono_literals;

// A log stream that keeps every piece written into it; written on one thread, read on another.
class RecordingStream : public base::log::ILogStream {
public:
    bool isConnected() override { return true; }
    void write(const char* data, size_t length) override {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Pieces.emplace_back(data, length);
    }
    unsigned int queueSize() override { return 0; }
    void onConnected() override {}

    std::vector<std::string> pieces() const {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Pieces;
    }
    size_t count() const {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Pieces.size();
    }

private:
    mutable std::mutex m_Mutex;
    std::vector<std::string> m_Pieces;
};

// A content piece as the library's stream logger writes it: ECU id, timestamp, extended header
// of a verbose log record at INFO with one string argument (its length without a NUL).
inline std::string contentPiece(const std::string& apid, const std::string& text,
                                uint32_t timestamp = 0x01020304) {
    auto field4 = [](const std::string& id) {
        std::string f = id.substr(0, 4);
        f.resize(4, '\0');
        return f;
    };
    std::string piece = field4("ECU1");
    for (int shift = 24; shift >= 0; shift -= 8)
        piece += static_cast<char>((timestamp >> shift) & 0xFF);
    piece += static_cast<char>(0x41);  // verbose log message, level 4
    piece += static_cast<char>(1);     // one argument
    piece += field4(apid) + field4("CTX1");
    piece += std::string("\x00\x02\x00\x00", 4);  // string argument
    piece += static_cast<char>(text.size() & 0xFF);
    piece += static_cast<char>(text.size() >> 8);
    piece += text;
    return piece;
}

// The text of a piece made by contentPiece.
inline std::string pieceText(const std::string& piece) {
    if (piece.size() < 24)
        return std::string();
    const size_t length = static_cast<unsigned char>(piece[22]) |
                          static_cast<size_t>(static_cast<unsigned char>(piece[23])) << 8;
    return piece.substr(24, length);
}

// A "LogMessage" request as any client could write it.
inline std::string logRequest(uint32_t sequence, const std::string& piece, uint32_t id = 0) {
    IPCEncoder encoder(id, IPC::Packet::REQUEST, sequence);
    encoder.addBytes(piece.data(), piece.size());
    return frameOf(encoder);
}

// A configuration of the chain holding one section "main" for the life of the scope.
class ScopedMainSection {
public:
    explicit ScopedMainSection(const std::string& body)
        : m_Configuration(boost::make_shared<base::config::ConfigurationImpl>()) {
        m_Configuration->loadString("[main]\n" + body);
        base::config::Configuration::setPointer(m_Configuration);
    }
    ~ScopedMainSection() { base::config::Configuration::removePointer(m_Configuration); }
    ScopedMainSection(const ScopedMainSection&) = delete;
    ScopedMainSection& operator=(const ScopedMainSection&) = delete;

private:
    boost::shared_ptr<base::config::ConfigurationImpl> m_Configuration;
};

// A TCP peer written by hand: it sends what a test gives it and decodes what comes back.
class RawPeer : public RecordingHandler {
public:
    RawPeer(const char* address, unsigned short port)
        : m_Client(address, port), m_Decoder(nullptr, this) {}

    bool connected() const { return m_Client.connected(); }
    int error() const { return m_Client.error(); }

    bool send(const std::string& bytes) { return m_Client.write(bytes); }
    // Reads and decodes what arrives within `wait`; stops early once `until` dispatches are in.
    void receive(std::chrono::milliseconds wait, size_t until = SIZE_MAX) {
        const auto deadline = std::chrono::steady_clock::now() + wait;
        while (dispatches.size() < until) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return;
            const std::string chunk = m_Client.readSome(4096, left);
            if (chunk.empty())
                return;
            take(chunk);
        }
    }
    // True once the other end has closed the connection (end of file or a reset) within
    // `wait`; what arrives before is decoded.
    bool seesEnd(std::chrono::milliseconds wait) {
        std::string before;
        const bool ended = m_Client.seesEnd(wait, &before);
        take(before);
        return ended;
    }
    const std::string& received() const { return m_Received; }
    void close() { m_Client.close(); }

private:
    void take(const std::string& bytes) {
        m_Received += bytes;
        m_Decoder.decode(bytes.data(), bytes.size());
    }

    LoopbackClient m_Client;
    IPCDecoder m_Decoder;
    std::string m_Received;
};

}  // namespace qel::test::ipc
