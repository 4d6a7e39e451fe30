#pragma once

#include <stddef.h>

#include <qel/base/basics/Export.h>

namespace qel::base::ipc {

class IPCDecoder;
class IPCEncoder;

// The face of an IPC server towards the clients it keeps and towards its owner.
class QEL_EXPORT IIPCServerInterface {
public:
    // A request of the client; false draws a REQUEST_FAILED answer.
    virtual bool onRequest(int clientId, IPCDecoder& decoder) = 0;
    virtual void send(int clientId, IPCEncoder& encoder) = 0;
    virtual void sendRaw(int clientId, const char* data, size_t length) = 0;
    // The client attached to an event of the interface (ATTACHED already sent).
    virtual void onAttached(int clientId, IPCDecoder& decoder) = 0;
    // Sends the event to every client attached to its id.
    virtual void broadcast(IPCEncoder& encoder) = 0;
    virtual void receive(int clientId, const char* data, size_t length) = 0;
    virtual void connect(int clientId) = 0;
    virtual void disconnect(int clientId) = 0;
    virtual size_t clientCount() = 0;

protected:
    ~IIPCServerInterface() = default;
};

}  // namespace qel::base::ipc
