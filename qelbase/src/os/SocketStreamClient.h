#pragma once

#include <stddef.h>

#include <chrono>

#include <boost/shared_ptr.hpp>

#include <qel/base/os/IClientStreamReceiver.h>
#include <qel/base/os/IClientStreamSender.h>

#include "os/ForkedChild.h"
#include "os/SocketClientAdapter.h"

namespace qel::base::os {

// Puts a client byte-stream end (an IPC client) on a client socket adapter: the adapter's
// reports go to the receiver unchanged, and sends go to the adapter. The receiver is not owned;
// its owner stops the bridge before the receiver goes, since the reports arrive on the
// adapter's worker thread. In a child of fork() the adapter belongs to the parent: stopping the
// bridge there keeps it untouched.
class SocketStreamClient : public SocketClient, public IClientStreamSender {
public:
    // Reports a connection at once when the adapter is connected already.
    SocketStreamClient(boost::shared_ptr<SocketClientAdapter> adapter,
                       IClientStreamReceiver* receiver);
    ~SocketStreamClient() override;

    // Starts the adapter's worker (once).
    void start();
    // Ends the worker and its connection; after it no report reaches the receiver.
    void stop();
    // Like stop(), after the adapter has delivered what it holds, for at most `bound`
    // (SocketClientAdapter::finish).
    void finish(std::chrono::milliseconds bound);

    void onReceive(const char* data, size_t length) override;
    void onConnect() override;
    void onDisconnect() override;

    // False (nothing sent) without an adapter, while not connected, or with too many writes
    // pending.
    bool send(const char* data, size_t length) override;

    // Writes taken by the adapter that the peer has not acknowledged yet.
    unsigned int pendingWrites();
    // Writes taken by the adapter whose connection ended before the peer acknowledged them.
    unsigned long droppedWrites();

private:
    IClientStreamReceiver* m_Receiver;
    bool m_Started;
    bool m_Stopped;
    OwningProcess m_Process;
};

}  // namespace qel::base::os
