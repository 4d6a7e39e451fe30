#pragma once

#include <stddef.h>

#include <map>
#include <memory>
#include <typeinfo>

#include <boost/shared_ptr.hpp>

#include <qel/base/basics/Export.h>
#include <qel/base/ipc/IIPCServerInterface.h>
#include <qel/base/log/Context.h>
#include <qel/base/os/IServerStreamReceiver.h>
#include <qel/base/os/IServerStreamSender.h>

namespace qel::base::ipc {

class FrameBudget;
class IPCDescription;
class IPCServerClient;

// The server end of an IPC interface over any byte stream that serves several clients. Each
// connected client has its own IPCServerClient with its own decoder, so frames of different
// clients never mix; the client answers attaches itself and hands requests to onRequest, which
// the derived class implements.
//
// The frames that all clients are collecting at one time hold at most the setting
// "ipc_buffer_total" of the section "main" (64 MiB when unset, unparsable or 0; read when the
// server is made), whatever each client may send (see FrameBudget).
//
// Reports of clients that connect and go are limited to a few a second, so that a peer that
// connects and closes in a loop does not flood the log.
//
// No lock of its own: the stream calls it on one thread. An owner that calls broadcast, send
// or clientCount from another thread serialises those calls with the stream's thread.
class QEL_EXPORT IPCStreamServer : public os::IServerStreamReceiver, public IIPCServerInterface {
public:
    // `description` is not owned and must outlive the server; `type` names the log context:
    // the derived class's type with the suffix IPCStreamServer.
    IPCStreamServer(const IPCDescription& description, const std::type_info& type);

    void onReceive(int clientId, const char* data, size_t length) override;
    void onConnect(int clientId) override;
    void onDisconnect(int clientId) override;

    void send(int clientId, IPCEncoder& encoder) override;
    // Nothing without a stream sender.
    void sendRaw(int clientId, const char* data, size_t length) override;
    void broadcast(IPCEncoder& encoder) override;
    // Bytes for a client that is not connected are dropped.
    void receive(int clientId, const char* data, size_t length) override;
    // A client id must not be connected twice (fatal assertion).
    void connect(int clientId) override;
    void disconnect(int clientId) override;
    size_t clientCount() override;

    // Set once (fatal assertion), before the stream starts.
    void setStreamSender(boost::shared_ptr<os::IServerStreamSender> sender);

    // The memory of the clients' frames; on the stream's thread.
    QEL_HIDDEN const FrameBudget& frameBudget() const;

protected:
    // Destroyed through the derived class.
    ~IPCStreamServer();

    const IPCDescription& m_Description;
    log::ContextStandard m_Log;
    // Outlives the clients, whose decoders it charges.
    std::unique_ptr<FrameBudget> m_Budget;
    std::unique_ptr<log::Limiter> m_ConnectionReports;
    std::map<int, boost::shared_ptr<IPCServerClient>> m_Clients;
    boost::shared_ptr<os::IServerStreamSender> m_StreamSender;
};

}  // namespace qel::base::ipc
