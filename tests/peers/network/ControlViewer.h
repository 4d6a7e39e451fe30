#pragma once

// A viewer of the server output that sends DLT control requests on its connection and reads
// what comes back, records and answers alike, without ever blocking the test on a read.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "NetworkPeers.h"
#include "support/DltControlMessages.h"

namespace qel::test::net {

class ControlViewer {
public:
    explicit ControlViewer(unsigned short port, bool storageHeaders = false)
        : m_StorageHeaders(storageHeaders) {
        m_Fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in peer{};
        peer.sin_family = AF_INET;
        peer.sin_port = htons(port);
        peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        m_Connected = ::connect(m_Fd, reinterpret_cast<sockaddr*>(&peer), sizeof(peer)) == 0;
    }
    ~ControlViewer() { close(); }
    ControlViewer(const ControlViewer&) = delete;
    ControlViewer& operator=(const ControlViewer&) = delete;

    bool connected() const { return m_Connected; }

    // Writes all bytes (blocking while the server's socket is full).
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

    // Takes what has arrived so far.
    void pump() {
        char chunk[65536];
        for (;;) {
            pollfd readable{m_Fd, POLLIN, 0};
            if (m_Fd < 0 || ::poll(&readable, 1, 0) <= 0)
                return;
            const ssize_t n = ::recv(m_Fd, chunk, sizeof(chunk), 0);
            if (n <= 0) {
                m_Ended = true;
                return;
            }
            m_Bytes.append(chunk, static_cast<size_t>(n));
        }
    }

    std::vector<dlt::Message> messages(bool* complete = nullptr) {
        pump();
        return m_StorageHeaders ? dlt::splitStored(m_Bytes, complete)
                                : splitStream(m_Bytes, complete);
    }
    std::vector<control::Answer> answers() {
        std::vector<control::Answer> out;
        for (const auto& m : messages())
            if (control::isAnswer(m))
                out.push_back(control::answerOf(m));
        return out;
    }
    std::vector<control::Answer> answersTo(uint32_t serviceId) {
        std::vector<control::Answer> out;
        for (const auto& a : answers())
            if (a.serviceId == serviceId)
                out.push_back(a);
        return out;
    }
    bool waitFor(const std::function<bool(ControlViewer&)>& done,
                 std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
        return eventually([&] { return done(*this); }, timeout);
    }
    // Sends a request and waits for its (first) answer; an invalid answer when none came.
    control::Answer ask(const std::string& request, uint32_t serviceId) {
        const size_t before = answersTo(serviceId).size();
        if (!send(request))
            return control::Answer();
        if (!waitFor([&](ControlViewer& v) { return v.answersTo(serviceId).size() > before; }))
            return control::Answer();
        return answersTo(serviceId)[before];
    }

    size_t bytesRead() const { return m_Bytes.size(); }
    bool ended() const { return m_Ended; }
    void close() {
        if (m_Fd >= 0)
            ::close(m_Fd);
        m_Fd = -1;
    }

private:
    int m_Fd = -1;
    bool m_Connected = false;
    bool m_StorageHeaders;
    bool m_Ended = false;
    std::string m_Bytes;
};

}  // namespace qel::test::net
