#include <qel/base/log/LoggerImplementation.h>

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include <boost/make_shared.hpp>

#include <qel/base/log/Logger.h>

#include <qel/base/log/ContextImplementation.h>
#include <qel/base/log/DltDaemonLogger.h>
#include <qel/base/log/DltLibraryLogger.h>
#include <qel/base/log/DltStreamLogger.h>
#include <qel/base/log/LogBag.h>
#include <qel/base/log/ProcessState.h>
#include "log/ClassContext.h"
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

// How long a network output that is replaced or stopped may take to deliver what it still
// holds: its peers get the rest of what was written for them, unless they take nothing for that
// long.
constexpr std::chrono::milliseconds kFinishBound{1000};

// The bridge of an IPC client output reports into the stream it was built for on the adapter's
// worker: it is stopped (the worker joined) before that stream can go, after it delivered what
// it holds.
void stopIPCClient(boost::shared_ptr<os::SocketStreamClient>& sender) {
    if (sender)
        sender->finish(kFinishBound);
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

// What an output did not deliver: counted by its stream, its adapter and its IPC bridge.
unsigned int undelivered(ILogStream* stream, os::SocketStreamClient* ipcClientSender) {
    if (auto* client = dynamic_cast<LogSocketClient*>(stream))
        return client->undeliveredMessages();
    if (auto* ipcClient = dynamic_cast<IPCLogClient*>(stream))
        return ipcClient->lostMessages() +
               (ipcClientSender ? static_cast<unsigned int>(ipcClientSender->droppedWrites()) : 0U);
    if (auto* server = dynamic_cast<LogSocketServer*>(stream))
        return server->undeliveredMessages();
    if (const auto* other = dynamic_cast<const LogStream*>(stream))
        return other->lostMessages();
    return 0;
}

// The end of an output that is replaced or stopped: a network output delivers what it holds
// for a bounded time and stops its worker (so that nothing of it reaches the queue any more),
// and what it did not deliver goes into the queue's count, which outlives it.
void finishStream(ILogStream* stream, boost::shared_ptr<os::SocketStreamClient>& ipcClientSender,
                  LogContentQueue* queue) {
    if (auto* client = dynamic_cast<LogSocketClient*>(stream))
        client->finish(kFinishBound);
    else if (auto* server = dynamic_cast<LogSocketServer*>(stream))
        server->finish(kFinishBound);
    else if (ipcClientSender && dynamic_cast<IPCLogClient*>(stream))
        ipcClientSender->finish(kFinishBound);
    if (stream && queue)
        queue->countLost(undelivered(stream, ipcClientSender.get()));
    stopIPCClient(ipcClientSender);
}

// The new stream has detached the previous one from the queue already; records still writing
// into it end before it is destroyed.
void replaceStream(boost::shared_ptr<ILogStream>& slot, boost::shared_ptr<ILogStream> stream,
                   boost::shared_ptr<os::SocketStreamClient>& ipcClientSender) {
    boost::shared_ptr<ILogStream> previous = std::move(slot);
    slot = std::move(stream);
    auto* own = dynamic_cast<LogStream*>(previous.get());
    finishStream(previous.get(), ipcClientSender, own ? own->queue() : nullptr);
    retireReplaced(std::move(previous));
}

// A start operation that failed says why on standard error, where whoever started the process
// sees it; the output that was there before stays.
void reportStartFailure(const std::string& line) {
    fprintf(stderr, "%s\n", line.c_str());
}

bool isFifo(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode);
}

// Whether a file stream on `path` can write, found out before the stream replaces the output:
// false with the reason. A FIFO passes (a reader may come later); a new or regular file is
// opened (and created) for writing, but not truncated; another kind of file only has its
// permission checked, since opening some devices does something.
bool fileCanBeWritten(const std::string& path, std::string& why) {
    struct stat st;
    if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        if (S_ISFIFO(st.st_mode))
            return true;
        if (S_ISDIR(st.st_mode)) {
            why = strerror(EISDIR);
            return false;
        }
        if (::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) == 0)
            return true;
        why = strerror(errno);
        return false;
    }
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0644);
    if (fd < 0) {
        why = strerror(errno);
        return false;
    }
    ::close(fd);
    return true;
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
    // reach the output, and a network output delivers what it holds before it stops.
    stopIPCServer(m_IPCStreamServer, m_IPCLogServer);
    finishStream(m_Stream.get(), m_IPCClientSender, nullptr);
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
    auto daemon = boost::make_shared<DltDaemonLogger>(pipe, m_Application, m_Description);
    // A daemon output that can write nothing is not started: the output before stays.
    if (!daemon->isOpen()) {
        const bool masked = (state::outputMask() & IContext::MASK_REGISTER) == 0;
        reportStartFailure("startDaemon: " + daemon->openFailure() +
                           (masked ? ", which the daemon output needs"
                                   : " (is dlt-daemon running? DLT_PIPE_DIR names the directory "
                                     "of its FIFO)") +
                           "; no daemon output started");
        return false;
    }
    // A stream output started before is replaced: its file or callback receives nothing more.
    replaceStream(m_Stream, boost::shared_ptr<ILogStream>(), m_IPCClientSender);
    m_MessageLogger = std::move(daemon);
    postInit();
    return true;
}

bool LoggerImplementation::startAnyLogger(boost::shared_ptr<IMessageLogger> logger) {
    if (!logger) {
        reportStartFailure("startAnyLogger: no message logger given; nothing started");
        return false;
    }
    replaceStream(m_Stream, boost::shared_ptr<ILogStream>(), m_IPCClientSender);
    m_MessageLogger = std::move(logger);
    postInit();
    return true;
}

bool LoggerImplementation::startFile(const std::string& path, bool withStorageHeader) {
    std::string why;
    if (!fileCanBeWritten(path, why)) {
        const std::string line =
            "startFile: cannot write '" + path + "' (" + why + "); no file output started";
        // The record goes to the output that stays (or waits for the next one).
        classContext<Logger>().error("%s", line.c_str());
        reportStartFailure(line);
        return false;
    }
    auto stream = boost::make_shared<LogFileStream>(m_Queue, path, withStorageHeader);
    if (!stream->isOpen() && !isFifo(path)) {
        // The file changed since it was tried. The new stream took the queue when it was built:
        // the previous one takes it back.
        if (m_Stream)
            m_Queue->setLogStream(m_Stream.get());
        const std::string line = "startFile: '" + path + "' " +
                                 (stream->lockedByAnotherProcess()
                                      ? "is written by another process (it holds the lock)"
                                      : "cannot be opened") +
                                 "; no file output started";
        classContext<Logger>().error("%s", line.c_str());
        reportStartFailure(line);
        return false;
    }
    replaceStream(m_Stream, std::move(stream), m_IPCClientSender);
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
    // The queue's count includes what the outputs replaced before this one did not deliver.
    unsigned int lost = m_Queue ? m_Queue->lostTotal() : 0;
    lost += undelivered(m_Stream.get(), m_IPCClientSender.get());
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
