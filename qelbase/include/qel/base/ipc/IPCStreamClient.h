#pragma once

#include <stddef.h>

#include <atomic>
#include <typeinfo>

#include <boost/shared_ptr.hpp>

#include <qel/base/basics/Export.h>
#include <qel/base/ipc/IIPCClient.h>
#include <qel/base/ipc/IIPCClientInterface.h>
#include <qel/base/ipc/IPCDecoder.h>
#include <qel/base/log/Context.h>
#include <qel/base/os/IClientStreamReceiver.h>
#include <qel/base/os/IClientStreamSender.h>

namespace qel::base::ipc {

// The client end of an IPC interface over any byte stream: the stream reports to it as its
// receiver, and it sends through the stream sender it is given. Received packets reach the
// IIPCClient handlers, which the derived class implements, inside onReceive on the stream's
// thread. Sends may come from any thread; they go straight to the stream sender.
class QEL_EXPORT IPCStreamClient : public os::IClientStreamReceiver,
                                   public IIPCClient,
                                   public IIPCClientInterface {
public:
    // `type` names the log context: the derived class's type with the suffix IPCStreamClient.
    explicit IPCStreamClient(const std::type_info& type);

    void onReceive(const char* data, size_t length) override;
    void onConnect() override;
    void onDisconnect() override;

    virtual ~IPCStreamClient();
    bool attach(const EventDescription& event) override;
    void send(IPCEncoder& encoder) override;
    bool isConnected() override;
    void receive(const char* data, size_t length) override;
    // False without a stream sender.
    bool sendRaw(const char* data, size_t length) override;

    // Set once (fatal assertion), before the stream starts.
    void setStreamSender(boost::shared_ptr<os::IClientStreamSender> sender);

protected:
    log::ContextStandard m_Log;
    IPCDecoder m_Decoder;
    boost::shared_ptr<os::IClientStreamSender> m_StreamSender;
    // Written on the stream's thread, read on others.
    std::atomic<bool> m_Connected;
};

}  // namespace qel::base::ipc
