#pragma once

#include <stddef.h>
#include <stdint.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <boost/shared_ptr.hpp>

#include <qel/base/basics/NoCopy.h>
#include <qel/base/ipc/IPC.pb.h>
#include <qel/base/ipc/IPCStreamClient.h>
#include <qel/base/os/Mutex.h>

#include "log/output/LogContentQueue.h"
#include "log/output/LogStream.h"
#include "os/ForkedChild.h"

namespace qel::base::log {

// The contributing end of the log transfer: hands each content piece to a collecting process
// as one "LogMessage" request, numbered from 1. The collector's answers to those requests reach
// the two hooks; nothing else it could send means anything here.
class IPCLogClientBase : public ipc::IPCStreamClient, public basics::NoCopy {
public:
    ~IPCLogClientBase() override;

    // The collector refused the request with this sequence number.
    virtual void onLogMessageFailed(uint32_t sequence, const IPC::Packet& packet);
    virtual void onLogMessageResponse(uint32_t sequence, const IPC::Packet& packet);

    void onEvent(ipc::IPCDecoder& decoder) override;
    void onResponse(ipc::IPCDecoder& decoder) override;
    void onAttached(ipc::IPCDecoder& decoder) override;
    void onAttachError(ipc::IPCDecoder& decoder) override;
    void onRequestFailed(ipc::IPCDecoder& decoder) override;

protected:
    IPCLogClientBase();

    uint32_t m_Sequence;
};

// The log stream of a process whose records go to a collector: its content queue writes into
// it, and each piece leaves, unframed, as one request through the stream sender (normally a
// socket bridge to the collector). While the sender is not connected the queue keeps the
// pieces; each connection drains them.
//
// Writes arrive under the queue's mutex, so the sequence counter and the frame buffer need no
// lock of their own. A piece the sender refuses (not connected any more, too many writes
// pending) and a piece the collector refused are counted as lost (lostMessages).
//
// The pieces keep their order across a connection: the queue's report goes first, then what the
// queue kept; from the moment the client counts as connected until the queue has sent what it
// kept, pieces that other threads write straight through are held back and follow the kept
// ones.
//
// The stream behind the sender reports on a thread of its own: its owner stops it before this
// client is destroyed. In a child of fork() that stream belongs to the parent: the client counts
// as not connected and sends nothing.
class IPCLogClient : public IPCLogClientBase, public LogStream {
public:
    // Attaches itself to the queue as its stream.
    explicit IPCLogClient(boost::shared_ptr<LogContentQueue> queue);
    ~IPCLogClient() override;

    bool isConnected() override;
    void write(const char* data, size_t length) override;
    // The queue's kept pieces: delivered at once.
    void send(const char* data, size_t length) override { deliver(data, length); }
    using IPCStreamClient::send;

    void onConnect() override;
    void onDisconnect() override;
    void onLogMessageFailed(uint32_t sequence, const IPC::Packet& packet) override;

private:
    // Frames the piece as one request and hands it to the sender.
    void deliver(const char* data, size_t length);
    void deliverFramed(const char* data, size_t length);
    // Delivers what was held back during the drain, then lets writes through again.
    void releaseHeld();

    // The header of every request; only its sequence and sizes change.
    IPC::Packet m_Header;
    // Grows to the largest frame written and is reused.
    std::vector<unsigned char> m_Frame;
    // Set while a connection's drain runs; pieces other threads write meanwhile wait in m_Held.
    std::atomic<bool> m_Holding;
    // The thread that reports and drains the connection.
    std::atomic<std::thread::id> m_HandoverThread{std::thread::id()};
    // Inside deliver, on the thread that delivers (deliveries never overlap).
    bool m_Delivering = false;
    std::vector<std::string> m_Held;
    os::Mutex m_HeldMutex;
    os::OwningProcess m_Process;
};

}  // namespace qel::base::log
