#include <qel/base/log/LoggerImplementation.h>

#include <stdio.h>

#include <boost/make_shared.hpp>

#include <qel/base/log/Logger.h>

#include <qel/base/log/ContextImplementation.h>
#include <qel/base/log/DltDaemonLogger.h>
#include <qel/base/log/DltLibraryLogger.h>
#include <qel/base/log/DltStreamLogger.h>
#include <qel/base/log/LogBag.h>
#include <qel/base/log/ProcessState.h>
#include "log/ContextSetup.h"
#include "log/ControlLevels.h"
#include "log/ProcessStateInternal.h"
#include "log/output/IPCLogClient.h"
#include "log/output/IPCLogServer.h"
#include "log/output/LogCallbackStream.h"
#include "log/output/LogContentQueue.h"
#include "log/output/LogFileStream.h"
#include "log/output/LogSocketClient.h"
#include "log/output/LogSocketServer.h"
#include "log/output/LogStream.h"
#include "os/SocketStreamClient.h"
#include "os/SocketStreamServer.h"
#include "strings/Lookup2.h"

namespace qel::base::log {

namespace {

// Writes queued per client of the IPC log server: only its refusals go back to the clients.
constexpr int kIPCServerPendingWrites = 100;

// The bridge of an IPC client output reports into the stream it was built for on the adapter's
// worker: it is stopped (the worker joined) before that stream can go.
void stopIPCClient(boost::shared_ptr<os::SocketStreamClient>& sender) {
    if (sender)
        sender->stop();
    sender.reset();
}

// The collector's worker writes into the queue: it ends before the server goes.
void stopIPCServer(boost::shared_ptr<os::SocketStreamServer>& bridge,
                   boost::shared_ptr<IPCLogServer>& server) {
    if (bridge)
        bridge->stop();
    bridge.reset();
    server.reset();
}

// The previous stream is detached from the queue by the new one; records still writing into it
// end before it is destroyed. An IPC client output among them loses its bridge first.
void replaceStream(boost::shared_ptr<ILogStream>& slot, boost::shared_ptr<ILogStream> stream,
                   boost::shared_ptr<os::SocketStreamClient>& ipcClientSender) {
    boost::shared_ptr<ILogStream> previous = std::move(slot);
    slot = std::move(stream);
    stopIPCClient(ipcClientSender);
    retireReplaced(std::move(previous));
}

// A port of 0 would listen on (or connect to) a port the system picks, which no peer could know.
// False with a line on standard error.
bool chosenEndpoint(const char* operation, const std::string* host, unsigned short port) {
    if (port != 0 && (host == nullptr || !host->empty()))
        return true;
    fprintf(stderr, "%s refused: %s\n", operation,
            port == 0 ? "port 0 names no port a peer could know" : "no host given");
    return false;
}

}  // namespace

LoggerImplementation::LoggerImplementation(const std::string& application,
                                           const std::string& description, const std::string& ecu,
                                           const std::vector<std::string>* contexts,
                                           unsigned int output, unsigned short containerSize,
                                           unsigned int buffer, bool logContextHash,
                                           bool enableExternalDltConfiguration)
    : m_Application(application),
      m_Description(description),
      m_Buffer(buffer),
      m_LogContextHash(logContextHash),
      m_ContextInitDone(false) {
    if (contexts != nullptr)
        m_Contexts = *contexts;
    setLogContainerMaxSize(containerSize);
    ContextImplementation::ensureRegistry();
    state::setIdentity(ecu, application);
    state::setHashSeed(strings::hash(application, 0));
    state::setOutputMask(output);
    state::setExternalDltConfiguration(enableExternalDltConfiguration);
    // Levels a viewer set for an earlier logger do not carry over: this one starts with the
    // configured levels.
    ControlLevels::reset(m_Description);
    m_Queue = LogContentQueue::create(m_Buffer);
}

LoggerImplementation::~LoggerImplementation() {
    // Their workers write into the queue and report into the stream; their last records still
    // reach the output.
    stopIPCServer(m_IPCStreamServer, m_IPCLogServer);
    stopIPCClient(m_IPCClientSender);
    // At exit the process-wide object releases the registry itself.
    if (!state::isShutDown()) {
        ControlLevels::reset(std::string());
        ContextImplementation::setLoggingImplementation(nullptr);
    }
    // Records on other threads may still be inside the stream or the queue.
    retireReplaced(std::move(m_Stream));
    retireReplaced(std::move(m_MessageLogger));
    retireReplaced(std::move(m_Queue));
}

void LoggerImplementation::postInit() {
    LogBag::setIMessageLogger(m_MessageLogger);
    contextInit();
}

void LoggerImplementation::contextInit() {
    applyContextDefinitions(m_Contexts);
    resolvePendingContexts(m_LogContextHash);
    m_ContextInitDone = true;
}

bool LoggerImplementation::finishInit() {
    if (!m_ContextInitDone)
        contextInit();
    return true;
}

bool LoggerImplementation::startDaemon(const std::string& pipe) {
    // A stream output started before is replaced: its file or callback receives nothing more.
    replaceStream(m_Stream, boost::shared_ptr<ILogStream>(), m_IPCClientSender);
    m_MessageLogger = boost::make_shared<DltDaemonLogger>(pipe, m_Application, m_Description);
    postInit();
    return m_MessageLogger != nullptr;
}

bool LoggerImplementation::startAnyLogger(boost::shared_ptr<IMessageLogger> logger) {
    if (!logger)
        return false;
    replaceStream(m_Stream, boost::shared_ptr<ILogStream>(), m_IPCClientSender);
    m_MessageLogger = std::move(logger);
    postInit();
    return m_MessageLogger != nullptr;
}

bool LoggerImplementation::startFile(const std::string& path, bool withStorageHeader) {
    replaceStream(m_Stream, boost::make_shared<LogFileStream>(m_Queue, path, withStorageHeader),
                  m_IPCClientSender);
    m_MessageLogger = DltStreamLogger::create(m_Queue);
    postInit();
    return true;
}

bool LoggerImplementation::startCallback(LogCallback callback) {
    // The stream calls its callback for every record; a null one would crash the first record.
    if (callback == nullptr)
        return false;
    replaceStream(m_Stream, boost::make_shared<LogCallbackStream>(m_Queue, callback, false),
                  m_IPCClientSender);
    m_MessageLogger = DltStreamLogger::create(m_Queue);
    postInit();
    return m_Stream != nullptr;
}

bool LoggerImplementation::startServer(unsigned short port, bool withStorageHeader) {
    if (!chosenEndpoint("startServer", nullptr, port))
        return false;
    // Every viewer may hold the whole queue and as many messages again while it catches up.
    boost::shared_ptr<os::SocketServerAdapter> adapter =
        os::SocketServerAdapter::create(typeid(Logger), port, static_cast<int>(m_Buffer) + 1000);
    if (!adapter)
        return m_MessageLogger != nullptr;
    replaceStream(m_Stream,
                  boost::make_shared<LogSocketServer>(m_Queue, adapter, withStorageHeader),
                  m_IPCClientSender);
    m_MessageLogger = DltStreamLogger::create(m_Queue);
    postInit();
    return true;
}

bool LoggerImplementation::startClient(const std::string& host, unsigned short port,
                                       bool withStorageHeader) {
    if (!chosenEndpoint("startClient", &host, port))
        return false;
    boost::shared_ptr<os::SocketClientAdapter> adapter =
        os::SocketClientAdapter::create(typeid(Logger), host.c_str(), port);
    if (!adapter)
        return m_MessageLogger != nullptr;
    auto client = boost::make_shared<LogSocketClient>(m_Queue, adapter, withStorageHeader);
    replaceStream(m_Stream, client, m_IPCClientSender);
    client->startAdapter();
    m_MessageLogger = DltStreamLogger::create(m_Queue);
    postInit();
    return true;
}

bool LoggerImplementation::startIPCClient(const std::string& host, unsigned short port) {
    if (!chosenEndpoint("startIPCClient", &host, port))
        return false;
    boost::shared_ptr<os::SocketClientAdapter> adapter =
        os::SocketClientAdapter::create(typeid(Logger), host.c_str(), port);
    if (!adapter)
        return m_MessageLogger != nullptr;
    auto client = boost::make_shared<IPCLogClient>(m_Queue);
    replaceStream(m_Stream, client, m_IPCClientSender);
    auto sender = boost::make_shared<os::SocketStreamClient>(adapter, client.get());
    client->setStreamSender(sender);
    m_IPCClientSender = sender;
    sender->start();
    m_MessageLogger = DltStreamLogger::create(m_Queue);
    postInit();
    return true;
}

bool LoggerImplementation::startIPCServer(unsigned short port) {
    if (!chosenEndpoint("startIPCServer", nullptr, port))
        return false;
    // The collector admits its clients itself (ipc_max_clients), not by the viewers' bound.
    boost::shared_ptr<os::SocketServerAdapter> adapter = os::SocketServerAdapter::create(
        typeid(Logger), port, kIPCServerPendingWrites, os::SocketServerLimits::admittedByOwner());
    if (!adapter)
        return false;
    stopIPCServer(m_IPCStreamServer, m_IPCLogServer);
    auto server = boost::make_shared<IPCLogServer>(m_Queue);
    // The worker runs only once the server can answer its clients.
    auto bridge = boost::make_shared<os::SocketStreamServer>(adapter, server.get(), false);
    server->setStreamSender(bridge);
    m_IPCLogServer = server;
    m_IPCStreamServer = bridge;
    bridge->runServiceThread();
    return true;
}

unsigned int LoggerImplementation::getLogQueueSize() const {
    return m_Queue ? m_Queue->queueSize() : 0;
}

unsigned int LoggerImplementation::getLostMessages() const {
    unsigned int lost = m_Queue ? m_Queue->lostTotal() : 0;
    if (auto* client = dynamic_cast<LogSocketClient*>(m_Stream.get()))
        lost += client->undeliveredMessages();
    else if (auto* ipcClient = dynamic_cast<IPCLogClient*>(m_Stream.get()))
        lost += ipcClient->lostMessages() +
                (m_IPCClientSender ? static_cast<unsigned int>(m_IPCClientSender->droppedWrites())
                                   : 0U);
    else if (auto* server = dynamic_cast<LogSocketServer*>(m_Stream.get()))
        lost += server->undeliveredMessages();
    else if (const auto* stream = dynamic_cast<const LogStream*>(m_Stream.get()))
        lost += stream->lostMessages();
    if (const auto* encoder = dynamic_cast<const DltStreamLogger*>(m_MessageLogger.get()))
        lost += encoder->lostMessages();
    if (const auto* daemon = dynamic_cast<const DltDaemonLogger*>(m_MessageLogger.get()))
        lost += daemon->lostMessages();
    if (const auto* library = dynamic_cast<const DltLibraryLogger*>(m_MessageLogger.get()))
        lost += library->lostMessages();
    return lost;
}

unsigned int LoggerImplementation::getPendingMessages() const {
    if (auto* client = dynamic_cast<LogSocketClient*>(m_Stream.get()))
        return client->pendingMessages();
    if (m_IPCClientSender && dynamic_cast<IPCLogClient*>(m_Stream.get()))
        return m_IPCClientSender->pendingWrites();
    if (auto* server = dynamic_cast<LogSocketServer*>(m_Stream.get()))
        return server->pendingMessages();
    return 0;
}

bool LoggerImplementation::isConnected() const {
    return m_Stream && m_Stream->isConnected();
}

bool LoggerImplementation::isCollecting() const {
    return m_IPCStreamServer != nullptr;
}

boost::shared_ptr<IMessageLogger> LoggerImplementation::getMessageLogger() {
    os::ScopedLock lock(GetLogMutex());
    return GetMessageLogger();
}

}  // namespace qel::base::log
