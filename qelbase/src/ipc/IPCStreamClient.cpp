/*
 * Client end of an IPC connection over a byte stream. Received bytes go into the decoder, while
 * attach requests and encoded packets leave through the stream sender, which must be set before
 * anything can be sent. The connected flag follows onConnect and onDisconnect and is merely
 * reported; sending does not consult it.
 */
#include <qel/base/ipc/IPCStreamClient.h>

#include <vector>

#include <qel/base/ipc/EventDescription.h>
#include <qel/base/ipc/IPCEncoder.h>
#include <qel/base/log/LogAssertions.h>

namespace qel::base::ipc {

IPCStreamClient::IPCStreamClient(const std::type_info& type)
    : m_Log(type, "IPCStreamClient"), m_Decoder(nullptr, this), m_Connected(false) {
    m_Log.debug("Start");
}

IPCStreamClient::~IPCStreamClient() = default;

void IPCStreamClient::onReceive(const char* data, size_t length) {
    receive(data, length);
}

void IPCStreamClient::onConnect() {
    m_Connected = true;
}

void IPCStreamClient::onDisconnect() {
    // The decoder keeps a frame cut off here; the stream continues it after a reconnect.
    m_Connected = false;
}

// True says that the sender accepted the frame, not that the server has confirmed the attach.
bool IPCStreamClient::attach(const EventDescription& event) {
    m_Log.debug("attach %s", event.name.c_str());
    std::vector<char> frame;
    if (!IPCEncoder::encodeAttach(event.id, frame))
        return false;
    return sendRaw(frame.data(), frame.size());
}

// An encoder that fails to encode sends nothing.
void IPCStreamClient::send(IPCEncoder& encoder) {
    std::vector<char> frame;
    if (encoder.encode(frame))
        sendRaw(frame.data(), frame.size());
}

bool IPCStreamClient::isConnected() {
    return m_Connected;
}

void IPCStreamClient::receive(const char* data, size_t length) {
    m_Decoder.decode(data, length);
}

bool IPCStreamClient::sendRaw(const char* data, size_t length) {
    // Without a sender the result is false, the same as for a refused send.
    return m_StreamSender && m_StreamSender->send(data, length);
}

void IPCStreamClient::setStreamSender(boost::shared_ptr<os::IClientStreamSender> sender) {
    // A sender can be set once; replacing one is treated as a programming error.
    QEL_ASSERT(!m_StreamSender);
    m_StreamSender = std::move(sender);
}

}  // namespace qel::base::ipc
