#pragma once

#include <stddef.h>

#include <atomic>
#include <set>

#include <boost/shared_ptr.hpp>

#include <qel/base/os/IServerStreamReceiver.h>
#include <qel/base/os/IServerStreamSender.h>

#include "os/ReportLimiter.h"
#include "os/SocketServerAdapter.h"

namespace qel::base::os {

// Puts a server byte-stream end (an IPC server) on a server socket adapter: the adapter's
// reports go to the receiver (received bytes only until the bridge is stopped), and sends go to
// the adapter while it is not stopped. The receiver is not owned; its owner stops the bridge
// before the receiver goes.
//
// Building the bridge starts the adapter with the bridge as its receiver. With `runThread` the
// worker runs at once; an owner that still has to give the receiver its stream sender passes
// false and calls runServiceThread() afterwards, so that no client is served before the
// receiver can answer it.
//
// At most "ipc_max_clients" (section "main"; 256 when unset, unparsable or 0; read when the
// bridge is built) clients reach the receiver at one time. A client beyond them is closed at
// once, without a word to the receiver, and refused with a WARN record (at most one a second,
// with the count so far), so that local peers cannot use up the process's descriptors and
// memory by opening connections.
class SocketStreamServer : public SocketServer, public IServerStreamSender {
public:
    SocketStreamServer(boost::shared_ptr<SocketServerAdapter> adapter,
                       IServerStreamReceiver* receiver, bool runThread = true);
    ~SocketStreamServer() override;

    void runServiceThread();
    // Closes every client and ends the worker; after it nothing reaches the receiver and sends
    // are dropped. Not to be called holding mutex().
    void stop() override;

    void onReceive(int clientId, const char* data, size_t length) override;
    void onConnect(int clientId) override;
    void onDisconnect(int clientId) override;

    void send(int clientId, const char* data, size_t length) override;

    // Connections open, refused ones among them until they are closed.
    size_t clientCount();
    // Writes to clients that the adapter dropped (beyond a client's bound, or the client went).
    unsigned long droppedWrites();
    size_t maxClients() const { return m_MaxClients; }
    // Clients refused since the bridge was built.
    unsigned long refusedClients() const { return m_RefusedTotal.load(); }

private:
    IServerStreamReceiver* m_Receiver;
    const size_t m_MaxClients;
    // On the adapter's worker: the clients the receiver knows, and those refused and not yet
    // closed, whose bytes and disconnection it never sees.
    size_t m_Admitted;
    std::set<int> m_Refused;
    std::atomic<unsigned long> m_RefusedTotal;
    ReportLimiter m_RefusalReports;
};

}  // namespace qel::base::os
