/*
 * Relays between a server socket adapter and a stream receiver, passing the client identifiers
 * through unchanged. The stop flag inherited from SocketServer gates received bytes, sends and the
 * start of the worker, while connects and disconnects are still forwarded. Without an adapter,
 * sends do nothing and the counters return 0.
 */
#include "os/SocketStreamServer.h"

#include <utility>

namespace qel::base::os {

SocketStreamServer::SocketStreamServer(boost::shared_ptr<SocketServerAdapter> adapter,
                                       IServerStreamReceiver* receiver, bool runThread)
    : SocketServer(std::move(adapter)), m_Receiver(receiver) {
    // With runThread, callbacks may arrive before this constructor returns; m_Receiver is already
    // set by then.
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
    // The flag goes up before the adapter stops, so bytes the worker still delivers during the
    // shutdown are discarded and later sends stay away from the adapter.
    SocketServer::stop();
    if (m_Adapter)
        m_Adapter->stop();
}

void SocketStreamServer::onReceive(int clientId, const char* data, size_t length) {
    if (m_Receiver && !stopped())
        m_Receiver->onReceive(clientId, data, length);
}

void SocketStreamServer::onConnect(int clientId) {
    if (m_Receiver)
        m_Receiver->onConnect(clientId);
}

void SocketStreamServer::onDisconnect(int clientId) {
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
