#include "log/output/LogSocketClient.h"

namespace qel::base::log {

LogSocketClient::LogSocketClient(boost::shared_ptr<LogContentQueue> queue,
                                 boost::shared_ptr<os::SocketClientAdapter> adapter,
                                 bool withStorageHeader)
    : LogStream(std::move(queue)),
      os::SocketClient(std::move(adapter)),
      m_State(kDown),
      m_HandoverThread(std::thread::id()),
      m_WithStorageHeader(withStorageHeader),
      m_AdapterStarted(false),
      m_Finished(false) {
    attachToQueue();
}

LogSocketClient::~LogSocketClient() {
    if (m_Process.isChild()) {
        // Stopping or destroying the adapter would wait for the parent's worker, or take the
        // parent's socket out of its event loop.
        if (m_Adapter)
            os::keepForever(std::move(m_Adapter));
        detachFromQueue();
        return;
    }
    // No callback may reach this object while it is destroyed, and the queue must not find it
    // attached afterwards.
    if (m_Adapter && m_AdapterStarted && !m_Finished)
        m_Adapter->stop();
    if (m_Adapter)
        m_Adapter->setClient(nullptr);
    detachFromQueue();
}

void LogSocketClient::startAdapter() {
    if (m_Adapter && !m_AdapterStarted) {
        m_AdapterStarted = true;
        m_Adapter->start();
    }
}

void LogSocketClient::finish(std::chrono::milliseconds bound) {
    if (!m_Adapter || !m_AdapterStarted || m_Finished || m_Process.isChild())
        return;
    m_Finished = true;
    m_Adapter->finish(bound);
    m_State.store(kDown);
}

bool LogSocketClient::isConnected() {
    const int state = m_State.load();
    if (state == kDown || m_Process.isChild())
        return false;
    return state == kUp || m_HandoverThread.load() == std::this_thread::get_id();
}

void LogSocketClient::write(const char* data, size_t length) {
    if (!m_Adapter)
        return;
    if (m_Process.isChild()) {
        countLost();
        return;
    }
    m_Kept.sendFirst(m_Queue.get(), this);
    size_t size = 0;
    const unsigned char* bytes = frame(data, length, m_WithStorageHeader, size);
    if (!m_Adapter->send(reinterpret_cast<const char*>(bytes), size))
        countLost();
}

void LogSocketClient::onReceive(const char*, size_t) {}

void LogSocketClient::onConnect() {
    m_Kept.forget();
    m_HandoverThread.store(std::this_thread::get_id());
    m_State.store(kHandingOver);
    // The report goes out first, then the drain sends what was kept. A stream that was replaced
    // meanwhile gets neither: the queue belongs to its successor.
    onConnected();
    m_Kept.expect();
    m_State.store(kUp);
    // Kept after the drain and before the stream was up for everybody.
    if (m_Queue && m_Queue->queueSize() > 0)
        KeptPieces::drain(*m_Queue, this);
}

void LogSocketClient::onDisconnect() {
    m_State.store(kDown);
}

unsigned int LogSocketClient::pendingMessages() {
    return m_Adapter && !m_Process.isChild() ? m_Adapter->pendingWrites() : 0;
}

unsigned int LogSocketClient::undeliveredMessages() {
    const unsigned long dropped =
        m_Adapter && !m_Process.isChild() ? m_Adapter->droppedWrites() : 0;
    return lostMessages() + static_cast<unsigned int>(dropped);
}

}  // namespace qel::base::log
