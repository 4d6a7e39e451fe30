#pragma once

#include <stddef.h>

#include <qel/base/basics/Export.h>

namespace qel::base::os {

// What a client byte stream reports to the protocol end above it: received bytes and the
// connection coming and going. Called on the stream's own thread.
class QEL_EXPORT IClientStreamReceiver {
public:
    virtual void onReceive(const char* data, size_t length) = 0;
    virtual void onConnect() = 0;
    virtual void onDisconnect() = 0;

protected:
    // Not owned through this interface.
    ~IClientStreamReceiver() = default;
};

}  // namespace qel::base::os
