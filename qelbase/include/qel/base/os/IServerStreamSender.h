#pragma once

#include <stddef.h>

#include <qel/base/basics/Export.h>

namespace qel::base::os {

// The sending side of a server byte stream, addressed by client. Must accept calls from any
// thread; bytes for a client that is gone are dropped.
class QEL_EXPORT IServerStreamSender {
public:
    virtual void send(int clientId, const char* data, size_t length) = 0;

protected:
    // Owners hold the implementation, not this interface.
    ~IServerStreamSender() = default;
};

}  // namespace qel::base::os
