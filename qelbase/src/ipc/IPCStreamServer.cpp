/*
 * Keeps one IPCServerClient per connection and passes the transport's connect, receive and
 * disconnect calls to it by client id. Outgoing frames go through m_StreamSender, and frames sent
 * before one is set are discarded. All decoders share m_Budget, which bounds the memory of their
 * buffers together.
 */
#include <qel/base/ipc/IPCStreamServer.h>

#include <vector>

#include <boost/make_shared.hpp>

#include <qel/base/ipc/IPCEncoder.h>
#include <qel/base/ipc/IPCServerClient.h>
#include <qel/base/log/LogAssertions.h>

#include "ipc/FrameBudget.h"
#include "os/ReportLimiter.h"

namespace qel::base::ipc {

namespace {

// Connection reports shown per interval (milliseconds); the rest are counted in the next one
// shown.
constexpr unsigned int kConnectionReports = 10;
constexpr unsigned int kConnectionReportInterval = 1000;

}  // namespace

// The budget keeps a reference to m_Log and reports dropped frames there.
IPCStreamServer::IPCStreamServer(const IPCDescription& description, const std::type_info& type)
    : m_Description(description),
      m_Log(type, "IPCStreamServer"),
      m_Budget(std::make_unique<FrameBudget>(FrameBudget::configuredLimit(), m_Log)),
      m_ConnectionReports(
          std::make_unique<os::ReportLimiter>(kConnectionReports, kConnectionReportInterval)) {}

// Defined here because deleting the budget and the limiter needs their complete types. Clients
// leave the budget as they are destroyed, so it has to outlive them.
IPCStreamServer::~IPCStreamServer() = default;

void IPCStreamServer::onReceive(int clientId, const char* data, size_t length) {
    receive(clientId, data, length);
}

void IPCStreamServer::onConnect(int clientId) {
    connect(clientId);
}

void IPCStreamServer::onDisconnect(int clientId) {
    disconnect(clientId);
}

void IPCStreamServer::send(int clientId, IPCEncoder& encoder) {
    std::vector<char> frame;
    if (encoder.encode(frame))
        sendRaw(clientId, frame.data(), frame.size());
}

void IPCStreamServer::sendRaw(int clientId, const char* data, size_t length) {
    if (m_StreamSender)
        m_StreamSender->send(clientId, data, length);
}

// The event is encoded once, and the same bytes go to the clients attached to its id.
void IPCStreamServer::broadcast(IPCEncoder& encoder) {
    std::vector<char> frame;
    if (!encoder.encode(frame))
        return;
    const uint32_t eventId = encoder.packet().id();
    for (const auto& [clientId, client] : m_Clients)
        client->sendIfAttached(eventId, frame.data(), frame.size());
}

void IPCStreamServer::receive(int clientId, const char* data, size_t length) {
    const auto it = m_Clients.find(clientId);
    // Bytes for an id that is not connected are ignored.
    if (it == m_Clients.end())
        return;
    // A handler may disconnect the client while its decoder is still at work.
    const boost::shared_ptr<IPCServerClient> client = it->second;
    client->receive(data, length);
}

// The count logged includes the new client, which is not in the map yet. An id must be
// disconnected before it is used again.
void IPCStreamServer::connect(int clientId) {
    m_Log.debug(m_ConnectionReports.get(), "Client %x connected (%d)", clientId,
                static_cast<int>(clientCount() + 1));
    const auto it = m_Clients.find(clientId);
    QEL_ASSERT(it == m_Clients.end());
    const auto client = boost::make_shared<IPCServerClient>(m_Description, clientId, this,
                                                            m_Log.getAnchor()->m_Name);
    client->shareBudget(*m_Budget);
    m_Clients.emplace(clientId, client);
}

// The count still includes the leaving client: the third of three logs 3 both on connecting and on
// leaving. If its receive() is running, the object lives on until that returns.
void IPCStreamServer::disconnect(int clientId) {
    m_Log.debug(m_ConnectionReports.get(), "Client %x disconnected (%d)", clientId,
                static_cast<int>(clientCount()));
    m_Clients.erase(clientId);
}

size_t IPCStreamServer::clientCount() {
    return m_Clients.size();
}

const FrameBudget& IPCStreamServer::frameBudget() const {
    return *m_Budget;
}

// May be set only once; the assertion guards against replacing a sender in use.
void IPCStreamServer::setStreamSender(boost::shared_ptr<os::IServerStreamSender> sender) {
    QEL_ASSERT(!m_StreamSender);
    m_StreamSender = std::move(sender);
}

}  // namespace qel::base::ipc
