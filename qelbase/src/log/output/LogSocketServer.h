#pragma once

#include <atomic>
#include <list>
#include <memory>

#include <boost/shared_ptr.hpp>

#include "log/output/DltControl.h"
#include "log/output/KeptPieces.h"
#include "log/output/LogContentQueue.h"
#include "log/output/LogStream.h"
#include "os/SocketServerAdapter.h"

namespace qel::base::log {

// The DLT stream served to every client of a server socket adapter (DLT viewers). Each message
// is framed once, so all clients see the same counter; the first client, or the first after all
// had left, gets the pieces the queue kept while nobody listened, a later one ("companion")
// only what is written after it connected. Writes arrive under the queue's mutex and take the
// server's mutex inside it; connection reports arrive on the adapter's worker. A piece that
// other threads got into the queue while the first client's drain ran is sent before the first
// piece written directly after it, so viewers see the records in the order they were written.
// With the setting socket_control on, the viewers' DLT control requests are answered on the
// worker, each answer to the viewer that asked only.
class LogSocketServer : public LogStream, public os::SocketServer {
public:
    // Starts the adapter with this stream as its receiver.
    LogSocketServer(boost::shared_ptr<LogContentQueue> queue,
                    boost::shared_ptr<os::SocketServerAdapter> adapter, bool withStorageHeader);
    ~LogSocketServer() override;

    bool isConnected() override { return m_HasClients.load(); }
    void write(const char* data, size_t length) override;
    void send(const char* data, size_t length) override;

    void onReceive(int clientId, const char* data, size_t length) override;
    void onConnect(int clientId) override;
    void onDisconnect(int clientId) override;

    // Messages handed to the adapter for a client and not yet on its socket.
    unsigned int pendingMessages();
    // Messages a client did not get: it fell behind by more than its bound, was dropped, or
    // went (or the output stopped) while they were still queued for it; and pieces that found
    // no client left.
    unsigned int undeliveredMessages();

private:
    // Under the server mutex: takes the adapter's drops into the stream's loss count.
    void countDrops();

    std::list<int> m_Clients;
    bool m_WithStorageHeader;
    std::atomic<bool> m_HasClients;
    // Pieces kept while the first client's drain ran go out before newer ones.
    KeptPieces m_Kept;
    // The adapter's drop count already counted as lost.
    unsigned long m_DropsCounted;
    // DLT control requests of the viewers, when socket_control is on; used on the worker only.
    std::unique_ptr<dltcontrol::Control> m_Control;
};

}  // namespace qel::base::log
