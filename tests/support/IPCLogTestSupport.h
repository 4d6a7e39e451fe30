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
    RawPeer(const char* address, unsigned short port) : m_Decoder(nullptr, this) {
        m_Fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        ::inet_pton(AF_INET, address, &a.sin_addr);
        if (::connect(m_Fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
            m_Error = errno;
    }
    ~RawPeer() { close(); }
    RawPeer(const RawPeer&) = delete;
    RawPeer& operator=(const RawPeer&) = delete;

    bool connected() const { return m_Fd >= 0 && m_Error == 0; }
    int error() const { return m_Error; }

    bool send(const std::string& bytes) {
        size_t at = 0;
        while (at < bytes.size()) {
            const ssize_t n = ::send(m_Fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
            if (n <= 0)
                return false;
            at += static_cast<size_t>(n);
        }
        return true;
    }
    // Reads and decodes what arrives within `wait`; stops early once `until` dispatches are in.
    void receive(std::chrono::milliseconds wait, size_t until = SIZE_MAX) {
        const auto deadline = std::chrono::steady_clock::now() + wait;
        char buffer[4096];
        while (dispatches.size() < until) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd readable{m_Fd, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&readable, 1, static_cast<int>(left.count())) <= 0)
                return;
            const ssize_t n = ::recv(m_Fd, buffer, sizeof buffer, 0);
            if (n <= 0)
                return;
            m_Received.append(buffer, static_cast<size_t>(n));
            m_Decoder.decode(buffer, static_cast<size_t>(n));
        }
    }
    // True once the other end has closed the connection (end of file or a reset) within
    // `wait`; what arrives before is decoded.
    bool seesEnd(std::chrono::milliseconds wait) {
        const auto deadline = std::chrono::steady_clock::now() + wait;
        char buffer[4096];
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            pollfd readable{m_Fd, POLLIN, 0};
            if (left.count() <= 0 || ::poll(&readable, 1, static_cast<int>(left.count())) <= 0)
                return false;
            const ssize_t n = ::recv(m_Fd, buffer, sizeof buffer, 0);
            if (n <= 0)
                return true;
            m_Received.append(buffer, static_cast<size_t>(n));
            m_Decoder.decode(buffer, static_cast<size_t>(n));
        }
    }
    const std::string& received() const { return m_Received; }
    void close() {
        if (m_Fd >= 0)
            ::close(m_Fd);
        m_Fd = -1;
    }

private:
    int m_Fd = -1;
    int m_Error = 0;
    IPCDecoder m_Decoder;
    std::string m_Received;
};

}  // namespace qel::test::ipc
