#pragma once

#include <stddef.h>

#include <qel/base/basics/Export.h>

namespace qel::base::os {

// What a server byte stream reports to the protocol end above it, per connected client.
// Called on the stream's own thread.
class QEL_EXPORT IServerStreamReceiver {
public:
    virtual void onReceive(int clientId, const char* data, size_t length) = 0;
    virtual void onConnect(int clientId) = 0;
    virtual void onDisconnect(int clientId) = 0;

protected:
    // Not owned through this interface.
    ~IServerStreamReceiver() = default;
};

}  // namespace qel::base::os
