#pragma once

#include <string>

#include <boost/shared_ptr.hpp>

#include "log/LogContentQueue.h"
#include "log/LogStream.h"

namespace qel::base::log {

// Writes every message into a file (truncated when opened), each with exactly one write(2), so
// a message is in the kernel when write() returns. A file that cannot be opened makes the
// stream write nothing.
class LogFileStream : public LogStream {
public:
    LogFileStream(boost::shared_ptr<LogContentQueue> queue, const std::string& path,
                  bool withStorageHeader);
    ~LogFileStream() override;

    bool isConnected() override { return true; }
    void write(const char* data, size_t length) override;
    unsigned int queueSize() override;
    void onConnected() override;

    bool isOpen() const { return m_Fd >= 0; }

private:
    boost::shared_ptr<LogContentQueue> m_Queue;
    int m_Fd;
    bool m_WithStorageHeader;
};

}  // namespace qel::base::log
