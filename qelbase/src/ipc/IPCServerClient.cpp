/*
 * The server's side of one connection. Received bytes go to m_Decoder, which calls back
 * onRequest() or onAttach() for complete frames; answers leave through m_Server. The events a
 * client attached to are kept in m_Attached, which sendIfAttached() consults for outgoing events.
 */
#include <qel/base/ipc/IPCServerClient.h>

#include <algorithm>

#include <qel/base/ipc/IIPCServerInterface.h>
#include <qel/base/ipc/IPCDescription.h>
#include <qel/base/ipc/IPCEncoder.h>
#include <qel/base/log/IContext.h>

namespace qel::base::ipc {

// The decoder gets no client handler, so responses or events sent by a peer are ignored.
IPCServerClient::IPCServerClient(const IPCDescription& description, int clientId,
                                 IIPCServerInterface* server, const std::string& serverContextName)
    : m_Description(description),
      m_ClientId(clientId),
      m_Server(server),
      m_Log(serverContextName.c_str(), log::IContext::DEFAULT_MASK, "IPCServerClient"),
      m_Decoder(this, nullptr) {}

// The budget keeps a pointer to the decoder, which must be withdrawn before the decoder is
// destroyed. The budget has to outlive this object.
IPCServerClient::~IPCServerClient() {
    m_Decoder.leaveBudget();
}

void IPCServerClient::shareBudget(FrameBudget& budget) {
    m_Decoder.joinBudget(budget, m_ClientId);
}

void IPCServerClient::receive(const char* data, size_t length) {
    m_Decoder.decode(data, length);
}

// If the server returns true, no failure answer is sent here. Otherwise, and for a dropped
// payload, the client gets REQUEST_FAILED with its own id and sequence.
void IPCServerClient::onRequest(IPCDecoder& decoder) {
    // A dropped payload was counted and reported when it was dropped.
    if (!decoder.payloadDropped() && m_Server->onRequest(m_ClientId, decoder))
        return;
    std::vector<char> frame;
    if (IPCEncoder::encodeRequestFailed(decoder.packet().id(), decoder.packet().sequence(), frame))
        m_Server->sendRaw(m_ClientId, frame.data(), frame.size());
}

void IPCServerClient::onAttach(IPCDecoder& decoder) {
    const uint32_t eventId = decoder.packet().id();
    std::vector<char> frame;
    const EventDescription* event = m_Description.findEvent(eventId);
    if (!event) {
        m_Log.debug("Client %x attachError %x", m_ClientId, eventId);
        if (IPCEncoder::encodeAttachError(eventId, frame))
            m_Server->sendRaw(m_ClientId, frame.data(), frame.size());
        return;
    }
    // A second attach to the same event is answered again but not kept twice: the list stays
    // as small as the interface, whatever a client sends.
    if (std::find(m_Attached.begin(), m_Attached.end(), eventId) == m_Attached.end())
        m_Attached.push_back(eventId);
    m_Log.debug("Client %x attached %s:%x", m_ClientId, event->name.c_str(), eventId);
    if (IPCEncoder::encodeAttached(eventId, frame))
        m_Server->sendRaw(m_ClientId, frame.data(), frame.size());
    // Told after the answer was handed over, so events sent from this call follow the ATTACHED
    // frame.
    m_Server->onAttached(m_ClientId, decoder);
}

// `data` is a finished frame, encoded once by the caller for all clients.
void IPCServerClient::sendIfAttached(uint32_t eventId, const char* data, size_t length) {
    if (std::find(m_Attached.begin(), m_Attached.end(), eventId) != m_Attached.end())
        m_Server->sendRaw(m_ClientId, data, length);
}

}  // namespace qel::base::ipc
