/*
 * Bridges a server socket adapter and a stream receiver, and bounds how many clients the receiver
 * sees. A new client is either counted as admitted or remembered as refused, and its later bytes
 * and disconnection are passed on or swallowed accordingly. That bookkeeping has no lock of its
 * own, as the callbacks come from the adapter's worker.
 */
#include "os/SocketStreamServer.h"

#include <utility>

#include <qel/base/config/Configuration.h>

#include "log/ClassContext.h"

namespace qel::base::os {

namespace {

constexpr unsigned int kDefaultMaxClients = 256;
constexpr const char* kMaxClientsKey = "ipc_max_clients";

size_t configuredMaxClients() {
    const unsigned int bound =
        config::Configuration::findSection("main").getUInt(kMaxClientsKey, kDefaultMaxClients);
    // A configured 0 would refuse everyone, so it gives the default of 256.
    return bound > 0 ? bound : kDefaultMaxClients;
}

}  // namespace

SocketStreamServer::SocketStreamServer(boost::shared_ptr<SocketServerAdapter> adapter,
                                       IServerStreamReceiver* receiver, bool runThread)
    : SocketServer(std::move(adapter)),
      m_Receiver(receiver),
      m_MaxClients(configuredMaxClients()),
      m_Admitted(0),
      m_RefusedTotal(0),
      m_RefusalReports(1, 1000) {
    // Comes last because callbacks may begin during this call and need the limit, counters and
    // receiver set.
    if (m_Adapter)
        m_Adapter->start(this, runThread);
}

SocketStreamServer::~SocketStreamServer() {
    // The reports use the receiver pointer of this part.
    stop();
}

void SocketStreamServer::runServiceThread() {
    if (m_Adapter && !stopped())
        m_Adapter->runServiceThread();
}

void SocketStreamServer::stop() {
    // The flag goes up first, so bytes arriving while the adapter shuts down no longer reach the
    // receiver.
    SocketServer::stop();
    if (m_Adapter)
        m_Adapter->stop();
}

void SocketStreamServer::onReceive(int clientId, const char* data, size_t length) {
    if (m_Receiver && !stopped() && (m_Refused.empty() || m_Refused.count(clientId) == 0))
        m_Receiver->onReceive(clientId, data, length);
}

void SocketStreamServer::onConnect(int clientId) {
    // With a limit of 2 and clients 0 and 1 admitted, client 2 is only put in m_Refused. Its
    // disconnection leaves m_Admitted at 2; once client 0 goes the count is 1 and client 3 gets
    // in.
    if (m_Admitted >= m_MaxClients) {
        // Recorded before disconnect(), so that onDisconnect() can recognise the client.
        m_Refused.insert(clientId);
        const unsigned long refused = ++m_RefusedTotal;
        log::classContext<SocketStreamServer>().warn(
            &m_RefusalReports,
            "Client %x refused: %zu clients connected, as many as ipc_max_clients allows (%lu "
            "refused so far)",
            clientId, m_Admitted, refused);
        if (m_Adapter)
            m_Adapter->disconnect(clientId);
        return;
    }
    ++m_Admitted;
    if (m_Receiver)
        m_Receiver->onConnect(clientId);
}

void SocketStreamServer::onDisconnect(int clientId) {
    if (m_Refused.erase(clientId) != 0)
        return;
    // Reached for admitted clients only; counting down for a refused one would admit too many
    // later.
    --m_Admitted;
    if (m_Receiver)
        m_Receiver->onDisconnect(clientId);
}

void SocketStreamServer::send(int clientId, const char* data, size_t length) {
    if (m_Adapter && !stopped())
        m_Adapter->send(clientId, data, length);
}

size_t SocketStreamServer::clientCount() {
    return m_Adapter ? m_Adapter->clientCount() : 0;
}

unsigned long SocketStreamServer::droppedWrites() {
    return m_Adapter ? m_Adapter->droppedWrites() : 0;
}

}  // namespace qel::base::os
