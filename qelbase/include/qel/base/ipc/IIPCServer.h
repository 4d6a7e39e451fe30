#pragma once

#include <qel/base/basics/Export.h>

namespace qel::base::ipc {

class IPCDecoder;

// What a decoder calls for the packets a server receives. The handler reads the packet's
// header and items through the decoder, during the call.
class QEL_EXPORT IIPCServer {
public:
    virtual void onAttach(IPCDecoder& decoder) = 0;
    virtual void onRequest(IPCDecoder& decoder) = 0;

protected:
    // The owner manages the lifetime.
    ~IIPCServer() = default;
};

}  // namespace qel::base::ipc
