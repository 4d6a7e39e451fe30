#include "log/output/IPCLogClient.h"

#include <string.h>

#include <limits>
#include <utility>

#include <qel/base/ipc/IPCDecoder.h>

#include "log/output/LogMessageInterface.h"
#include "strings/Varint.h"

namespace qel::base::log {

namespace {

// '[' and '&' in front of the header length.
constexpr size_t kFrameStartSize = 2;

}  // namespace

IPCLogClientBase::IPCLogClientBase() : IPCStreamClient(typeid(IPCLogClientBase*)), m_Sequence(0) {}

IPCLogClientBase::~IPCLogClientBase() = default;

void IPCLogClientBase::onLogMessageFailed(uint32_t, const IPC::Packet&) {}

void IPCLogClientBase::onLogMessageResponse(uint32_t, const IPC::Packet&) {}

void IPCLogClientBase::onEvent(ipc::IPCDecoder&) {}

void IPCLogClientBase::onResponse(ipc::IPCDecoder& decoder) {
    if (decoder.matches(clientLogMessageRequest()))
        onLogMessageResponse(decoder.packet().sequence(), decoder.packet());
}

void IPCLogClientBase::onAttached(ipc::IPCDecoder&) {}

void IPCLogClientBase::onAttachError(ipc::IPCDecoder&) {}

void IPCLogClientBase::onRequestFailed(ipc::IPCDecoder& decoder) {
    if (decoder.matches(clientLogMessageRequest()))
        onLogMessageFailed(decoder.packet().sequence(), decoder.packet());
}

IPCLogClient::IPCLogClient(boost::shared_ptr<LogContentQueue> queue)
    : LogStream(std::move(queue)), m_Holding(false), m_HeldMutex("IPCLogClient") {
    // The frame an IPCEncoder writes for a "LogMessage" request with one byte block.
    m_Header.set_nature(IPC::Packet::REQUEST);
    m_Header.set_id(clientLogMessageRequest().id);
    m_Header.set_item_count(1);
    m_Header.add_items()->set_index(0);
    attachToQueue();
}

IPCLogClient::~IPCLogClient() {
    detachFromQueue();
}

bool IPCLogClient::isConnected() {
    return m_Connected.load() && !m_Process.isChild();
}

void IPCLogClient::write(const char* data, size_t length) {
    // While a connection drains, only the report of the thread that drains goes straight on,
    // not what comes from inside one of its deliveries.
    if (m_Holding.load() &&
        (m_HandoverThread.load() != std::this_thread::get_id() || m_Delivering)) {
        os::ScopedLock lock(m_HeldMutex);
        if (m_Holding.load()) {
            m_Held.push_back(std::string(data, length));
            return;
        }
    }
    deliver(data, length);
}

// Built in place rather than through an IPCEncoder: the record path then costs no allocation
// here once the buffer has grown to the largest piece.
void IPCLogClient::deliver(const char* data, size_t length) {
    if (m_Process.isChild()) {
        countLost();
        return;
    }
    m_Delivering = true;
    deliverFramed(data, length);
    m_Delivering = false;
}

void IPCLogClient::deliverFramed(const char* data, size_t length) {
    ++m_Sequence;
    if (length > std::numeric_limits<uint32_t>::max()) {
        countLost();
        return;
    }
    if (m_Sequence != 0)
        m_Header.set_sequence(m_Sequence);
    else
        m_Header.clear_sequence();
    if (length > 0)
        m_Header.set_payload_size(static_cast<uint32_t>(length));
    else
        m_Header.clear_payload_size();
    m_Header.mutable_items(0)->set_size(static_cast<uint32_t>(length));
    const size_t headerSize = m_Header.ByteSizeLong();
    char headerLength[strings::kMaxVarintBytes];
    const size_t lengthBytes = strings::writeVarint(headerSize, headerLength);
    const size_t frameSize = kFrameStartSize + lengthBytes + headerSize + length;
    if (m_Frame.size() < frameSize)
        m_Frame.resize(frameSize);
    unsigned char* at = m_Frame.data();
    *at++ = '[';
    *at++ = '&';
    memcpy(at, headerLength, lengthBytes);
    at += lengthBytes;
    m_Header.SerializeWithCachedSizesToArray(at);
    at += headerSize;
    if (length > 0)
        memcpy(at, data, length);
    if (!sendRaw(reinterpret_cast<const char*>(m_Frame.data()), frameSize))
        countLost();
}

// Between the connected flag and the drain, the queue already passes new pieces straight on:
// those of other threads are held back until the kept ones are out. The worker's own report
// goes first. A client that was replaced meanwhile gets neither report nor kept pieces.
void IPCLogClient::onConnect() {
    m_HandoverThread.store(std::this_thread::get_id());
    m_Holding.store(true);
    IPCStreamClient::onConnect();
    onConnected();
    m_HandoverThread.store(std::thread::id());
    releaseHeld();
}

// Delivered without the lock, since a delivery may log and the record comes back through
// write; pieces written meanwhile are still held and go out in the next round.
void IPCLogClient::releaseHeld() {
    for (;;) {
        std::vector<std::string> batch;
        {
            os::ScopedLock lock(m_HeldMutex);
            if (m_Held.empty()) {
                m_Holding.store(false);
                return;
            }
            batch.swap(m_Held);
        }
        for (const std::string& piece : batch)
            deliver(piece.data(), piece.size());
    }
}

void IPCLogClient::onDisconnect() {
    IPCStreamClient::onDisconnect();
}

void IPCLogClient::onLogMessageFailed(uint32_t, const IPC::Packet&) {
    countLost();
}

}  // namespace qel::base::log
