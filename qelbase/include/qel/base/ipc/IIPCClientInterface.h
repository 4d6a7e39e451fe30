#pragma once

#include <stddef.h>

#include <qel/base/basics/Export.h>

namespace qel::base::ipc {

class IPCEncoder;
struct EventDescription;

// The public face of an IPC client: what its owner calls.
class QEL_EXPORT IIPCClientInterface {
public:
    virtual bool isConnected() = 0;
    // Asks the server for the event; the answer comes as onAttached or onAttachError.
    virtual bool attach(const EventDescription& event) = 0;
    virtual void send(IPCEncoder& encoder) = 0;
    // Bytes received from the stream.
    virtual void receive(const char* data, size_t length) = 0;
    // A whole frame; true when the stream took it.
    virtual bool sendRaw(const char* data, size_t length) = 0;

protected:
    ~IIPCClientInterface() = default;
};

}  // namespace qel::base::ipc
