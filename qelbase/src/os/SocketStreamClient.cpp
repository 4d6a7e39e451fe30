/*
 * Relays between a client socket adapter and a stream receiver, in both directions. Reports from
 * the adapter pass straight to the receiver if there is one, and without an adapter sends fail and
 * the counters read 0. Both stop() and the destructor end in finish(), which may therefore run
 * more than once.
 */
#include "os/SocketStreamClient.h"

#include <utility>

namespace qel::base::os {

// The adapter is registered only once this object is complete: a running adapter may report at
// once, and its reports use the receiver.
SocketStreamClient::SocketStreamClient(boost::shared_ptr<SocketClientAdapter> adapter,
                                       IClientStreamReceiver* receiver)
    : SocketClient(boost::shared_ptr<SocketClientAdapter>()),
      m_Receiver(receiver),
      m_Started(false),
      m_Stopped(false) {
    m_Adapter = std::move(adapter);
    if (!m_Adapter)
        return;
    // Registering comes before the question, so that a connection made between the two calls is
    // not missed.
    m_Adapter->setClient(this);
    if (m_Adapter->isConnected())
        onConnect();
}

SocketStreamClient::~SocketStreamClient() {
    stop();
}

void SocketStreamClient::start() {
    if (!m_Adapter || m_Started)
        return;
    m_Started = true;
    m_Adapter->start();
}

void SocketStreamClient::stop() {
    finish(std::chrono::milliseconds(0));
}

void SocketStreamClient::finish(std::chrono::milliseconds bound) {
    if (!m_Adapter)
        return;
    if (m_Process.isChild()) {
        // An ordinary release could destroy the adapter in the child, so the reference is handed
        // over to be kept.
        keepForever(std::move(m_Adapter));
        return;
    }
    // The worker is ended at most once, and only if start() ran; a later call just detaches again.
    if (m_Started && !m_Stopped) {
        m_Stopped = true;
        if (bound.count() > 0)
            m_Adapter->finish(bound);
        else
            m_Adapter->stop();
    }
    // Done even when the worker never started, because the constructor registered this object and
    // the adapter may outlive it.
    m_Adapter->setClient(nullptr);
}

void SocketStreamClient::onReceive(const char* data, size_t length) {
    if (m_Receiver)
        m_Receiver->onReceive(data, length);
}

void SocketStreamClient::onConnect() {
    if (m_Receiver)
        m_Receiver->onConnect();
}

void SocketStreamClient::onDisconnect() {
    if (m_Receiver)
        m_Receiver->onDisconnect();
}

bool SocketStreamClient::send(const char* data, size_t length) {
    return m_Adapter && m_Adapter->send(data, length);
}

unsigned int SocketStreamClient::pendingWrites() {
    return m_Adapter ? m_Adapter->pendingWrites() : 0;
}

unsigned long SocketStreamClient::droppedWrites() {
    return m_Adapter ? m_Adapter->droppedWrites() : 0;
}

}  // namespace qel::base::os
