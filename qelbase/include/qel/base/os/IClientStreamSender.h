#pragma once

#include <stddef.h>

#include <qel/base/basics/Export.h>

namespace qel::base::os {

// The sending side of a client byte stream. Must accept calls from any thread.
class QEL_EXPORT IClientStreamSender {
public:
    // True when the stream took the bytes.
    virtual bool send(const char* data, size_t length) = 0;

protected:
    // Owners hold the implementation, not this interface.
    ~IClientStreamSender() = default;
};

}  // namespace qel::base::os
