#pragma once

#include <qel/base/basics/Export.h>

namespace qel::base::ipc {

class IPCDecoder;

// What a decoder calls for the packets a client receives. The handler reads the packet's
// header and items through the decoder, during the call.
class QEL_EXPORT IIPCClient {
public:
    virtual void onEvent(IPCDecoder& decoder) = 0;
    virtual void onAttached(IPCDecoder& decoder) = 0;
    virtual void onAttachError(IPCDecoder& decoder) = 0;
    virtual void onRequestFailed(IPCDecoder& decoder) = 0;
    virtual void onResponse(IPCDecoder& decoder) = 0;

protected:
    // The owner manages the lifetime.
    ~IIPCClient() = default;
};

}  // namespace qel::base::ipc
