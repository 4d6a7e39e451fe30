#include "log/output/LogSocketServer.h"

#include "log/ClassContext.h"

namespace qel::base::log {

LogSocketServer::LogSocketServer(boost::shared_ptr<LogContentQueue> queue,
                                 boost::shared_ptr<os::SocketServerAdapter> adapter,
                                 bool withStorageHeader)
    : LogStream(std::move(queue)),
      os::SocketServer(std::move(adapter)),
      m_WithStorageHeader(withStorageHeader),
      m_HasClients(false),
      m_DropsCounted(0) {
    classContext<LogSocketServer>();
    if (dltcontrol::enabledByConfiguration())
        m_Control = std::make_unique<dltcontrol::Control>();
    attachToQueue();
    if (m_Adapter)
        m_Adapter->start(this, true);
}

LogSocketServer::~LogSocketServer() {
    if (m_Process.isChild()) {
        // Stopping or destroying the adapter would wait for the parent's worker, or take the
        // parent's sockets out of its event loop.
        if (m_Adapter)
            os::keepForever(std::move(m_Adapter));
        detachFromQueue();
        return;
    }
    // No callback may reach this object while it is destroyed (and a connection report would
    // drain the queue into it).
    if (m_Adapter)
        m_Adapter->stop();
    detachFromQueue();
}

void LogSocketServer::finish(std::chrono::milliseconds bound) {
    if (!m_Adapter || m_Finished || m_Process.isChild())
        return;
    m_Finished = true;
    // Clients that read get the rest of what was written for them; a stalled one loses it
    // (counted by the adapter) once the time is up.
    const auto deadline = std::chrono::steady_clock::now() + bound;
    while (m_Adapter->pendingWrites() > 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    m_Adapter->stop();
}

bool LogSocketServer::isConnected() {
    if (m_Process.isChild())
        return false;
    return m_HasClients.load() ||
           (m_HandingOver.load() && m_HandoverThread.load() == std::this_thread::get_id());
}

void LogSocketServer::write(const char* data, size_t length) {
    m_Kept.sendFirst(m_Queue.get(), this);
    send(data, length);
}

void LogSocketServer::send(const char* data, size_t length) {
    if (!m_Adapter)
        return;
    if (m_Process.isChild()) {
        countLost();
        return;
    }
    size_t size = 0;
    const unsigned char* bytes = frame(data, length, m_WithStorageHeader, size);
    os::ScopedLock lock(m_Mutex);
    // The last client left after the queue chose this stream: nobody gets the piece.
    if (m_Clients.empty())
        countLost();
    else
        m_Adapter->sendToEach(m_Clients, reinterpret_cast<const char*>(bytes), size);
    countDrops();
}

void LogSocketServer::countDrops() {
    // A viewer that cannot keep up loses messages; they count like any other loss.
    const unsigned long drops = m_Adapter ? m_Adapter->droppedWrites() : 0;
    if (drops != m_DropsCounted) {
        countLost(static_cast<unsigned int>(drops - m_DropsCounted));
        m_DropsCounted = drops;
    }
}

unsigned int LogSocketServer::pendingMessages() {
    return m_Adapter && !m_Process.isChild() ? static_cast<unsigned int>(m_Adapter->pendingWrites())
                                             : 0;
}

unsigned int LogSocketServer::undeliveredMessages() {
    if (m_Process.isChild())
        return lostMessages();
    // Drops happen also where no message is sent: a viewer that leaves with messages queued.
    os::ScopedLock lock(m_Mutex);
    countDrops();
    return lostMessages();
}

void LogSocketServer::onReceive(int clientId, const char* data, size_t length) {
    if (!m_Control || !m_Adapter)
        return;
    m_Control->receive(clientId, data, length, [this, clientId](const dltcontrol::Piece& piece) {
        // Framed as the records are, with the answers' own counter.
        std::vector<unsigned char> framed(framedSize(piece.size(), m_WithStorageHeader));
        frameAt(framed.data(), reinterpret_cast<const char*>(piece.data()), piece.size(),
                m_WithStorageHeader, m_Control->nextAnswerCounter());
        os::ScopedLock lock(m_Mutex);
        m_Adapter->send(clientId, reinterpret_cast<const char*>(framed.data()), framed.size());
    });
}

void LogSocketServer::onConnect(int clientId) {
    bool first = false;
    {
        os::ScopedLock lock(m_Mutex);
        first = m_Clients.empty();
        m_Clients.push_back(clientId);
    }
    if (!first) {
        classContext<LogSocketServer>().warn(
            "Connected as companion logger, previous log output done to first logger only");
    } else if (m_Queue) {
        // Only this thread sees the stream connected: the queue's report reaches the client at
        // once, then the drain sends the pieces it counts, oldest first, and what other threads
        // kept meanwhile.
        m_Kept.forget();
        m_HandoverThread.store(std::this_thread::get_id());
        m_HandingOver.store(true);
        LogStream::onConnected();
        m_Kept.expect();
    }
    {
        os::ScopedLock lock(m_Mutex);
        m_HasClients.store(!m_Clients.empty());
    }
    m_HandingOver.store(false);
    // Pieces written while the drain ran found the stream still unconnected and were kept.
    if (first && m_Queue && m_Queue->queueSize() > 0)
        KeptPieces::drain(*m_Queue, this);
}

void LogSocketServer::onDisconnect(int clientId) {
    if (m_Control)
        m_Control->forget(clientId);
    os::ScopedLock lock(m_Mutex);
    m_Clients.remove(clientId);
    m_HasClients.store(!m_Clients.empty());
}

}  // namespace qel::base::log
