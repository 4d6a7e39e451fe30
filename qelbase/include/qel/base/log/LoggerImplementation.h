#pragma once

#include <stdint.h>

#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include <qel/base/basics/Export.h>
#include <qel/base/log/ILogStream.h>

namespace qel::base::os {
class SocketStreamClient;
class SocketStreamServer;
}  // namespace qel::base::os

namespace qel::base::log {

class IMessageLogger;
class IPCLogServer;
class LogContentQueue;

// The one logger of a process: its identity and options, the content queue, and the output
// started on it. Created by Logger::create and kept in GetLogger().
class QEL_EXPORT LoggerImplementation {
public:
    // Sets the process-wide values (container size, ECU and application ids, hash seed, output
    // mask, external DLT configuration), installs a registry if none is, creates the queue.
    LoggerImplementation(const std::string& application, const std::string& description,
                         const std::string& ecu, const std::vector<std::string>* contexts,
                         unsigned int output, unsigned short containerSize, unsigned int buffer,
                         bool logContextHash, bool enableExternalDltConfiguration);
    // Removes the installed registry (its contexts are disabled) and releases the outputs.
    ~LoggerImplementation();

    LoggerImplementation(const LoggerImplementation&) = delete;
    LoggerImplementation& operator=(const LoggerImplementation&) = delete;

    // Start operations: each replaces what it builds; all but startIPCServer install their
    // message logger.
    bool startDaemon(const std::string& pipe);
    bool startAnyLogger(boost::shared_ptr<IMessageLogger> logger);
    bool startFile(const std::string& path, bool withStorageHeader);
    bool startCallback(LogCallback callback);
    bool startServer(unsigned short port, bool withStorageHeader);
    bool startClient(const std::string& host, unsigned short port, bool withStorageHeader);
    bool startIPCClient(const std::string& host, unsigned short port);
    bool startIPCServer(unsigned short port);

    // Installs the message logger (replaying the startup logger), then contextInit().
    void postInit();
    // Applies the configured context definitions and resolves the pending contexts.
    void contextInit();
    // contextInit() unless done; true.
    bool finishInit();

    unsigned int getLogQueueSize() const;
    unsigned int getLostMessages() const;
    unsigned int getPendingMessages() const;
    bool isConnected() const;
    bool isCollecting() const;
    // A copy of the process-wide message logger.
    boost::shared_ptr<IMessageLogger> getMessageLogger();

private:
    std::string m_Application;
    std::string m_Description;
    std::vector<std::string> m_Contexts;
    uint32_t m_Buffer;
    bool m_LogContextHash;
    bool m_ContextInitDone;
    boost::shared_ptr<LogContentQueue> m_Queue;
    boost::shared_ptr<ILogStream> m_Stream;
    boost::shared_ptr<IMessageLogger> m_MessageLogger;
    boost::shared_ptr<os::SocketStreamClient> m_IPCClientSender;
    boost::shared_ptr<IPCLogServer> m_IPCLogServer;
    boost::shared_ptr<os::SocketStreamServer> m_IPCStreamServer;
};

}  // namespace qel::base::log
