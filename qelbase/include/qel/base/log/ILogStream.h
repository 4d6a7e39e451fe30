#pragma once

#include <stddef.h>

#include <qel/base/basics/Export.h>

namespace qel::base::log {

// The byte sink behind the log content queue. It receives content pieces (DLT messages without
// storage header and without HTYP, MCNT and LEN) and delivers them.
class QEL_EXPORT ILogStream {
public:
    virtual ~ILogStream();
    // Whether pieces can be delivered now.
    virtual bool isConnected() = 0;
    // Delivers one content piece.
    virtual void write(const char* data, size_t length) = 0;
    // Number of pieces waiting in the queue behind the stream.
    virtual unsigned int queueSize() = 0;
    // The stream has become connected: report and drain the queue.
    virtual void onConnected() = 0;
    // Delivers without asking isConnected.
    virtual void send(const char* data, size_t length);
};

// Receiver of the callback output: one complete DLT message per call.
using LogCallback = void (*)(const char* data, size_t length);

}  // namespace qel::base::log
