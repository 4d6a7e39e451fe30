#pragma once

#include <stddef.h>

#include <boost/shared_ptr.hpp>

#include <qel/base/os/IServerStreamReceiver.h>
#include <qel/base/os/IServerStreamSender.h>

#include "os/SocketServerAdapter.h"

namespace qel::base::os {

// Puts a server byte-stream end (an IPC server) on a server socket adapter: the adapter's
// reports go to the receiver (received bytes only until the bridge is stopped), and sends go to
// the adapter while it is not stopped. The receiver is not owned; its owner stops the bridge
// before the receiver goes.
//
// Building the bridge starts the adapter with the bridge as its receiver. With `runThread` the
// worker runs at once; an owner that still has to give the receiver its stream sender passes
// false and calls runServiceThread() afterwards, so that no client is served before the
// receiver can answer it.
class SocketStreamServer : public SocketServer, public IServerStreamSender {
public:
    SocketStreamServer(boost::shared_ptr<SocketServerAdapter> adapter,
                       IServerStreamReceiver* receiver, bool runThread = true);
    ~SocketStreamServer() override;

    void runServiceThread();
    // Closes every client and ends the worker; after it nothing reaches the receiver and sends
    // are dropped. Not to be called holding mutex().
    void stop() override;

    void onReceive(int clientId, const char* data, size_t length) override;
    void onConnect(int clientId) override;
    void onDisconnect(int clientId) override;

    void send(int clientId, const char* data, size_t length) override;

    size_t clientCount();
    // Writes to clients that the adapter dropped (beyond a client's bound, or the client went).
    unsigned long droppedWrites();

private:
    IServerStreamReceiver* m_Receiver;
};

}  // namespace qel::base::os
