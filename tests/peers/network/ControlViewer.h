#pragma once

// A viewer of the server output that sends DLT control requests on its connection and reads
// what comes back, records and answers alike, without ever blocking the test on a read.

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
        : m_Client(port), m_StorageHeaders(storageHeaders) {}
    ControlViewer(const ControlViewer&) = delete;
    ControlViewer& operator=(const ControlViewer&) = delete;

    bool connected() const { return m_Client.connected(); }

    // Writes all bytes (blocking while the server's socket is full).
    bool send(const std::string& bytes) { return m_Client.write(bytes); }

    // Takes what has arrived so far.
    void pump() { m_Bytes += m_Client.take(); }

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
    bool ended() const { return m_Client.ended(); }
    void close() { m_Client.close(); }

private:
    LoopbackClient m_Client;
    bool m_StorageHeaders;
    std::string m_Bytes;
};

}  // namespace qel::test::net
