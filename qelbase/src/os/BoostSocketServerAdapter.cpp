#include "os/BoostSocketServerAdapter.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <exception>
#include <new>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/write.hpp>
#include <boost/format.hpp>
#include <boost/make_shared.hpp>

#include <qel/base/config/Configuration.h>
#include <qel/base/log/LogAssertions.h>

#include "strings/StringUtil.h"

namespace qel::base::os {

namespace {

using boost::asio::ip::tcp;

constexpr int kListenBacklog = 128;
// How long a synchronous write may wait for a client to take bytes before the client is dropped.
constexpr int kSyncWriteTimeoutMs = 1000;
constexpr std::chrono::seconds kAcceptRetryPause{1};
// One write takes at most this much of a client's queue (and at least one chunk).
constexpr size_t kMaxWriteBytes = 64 * 1024;
// While messages flow, the worker looks for new ones this often, so that the threads that log
// need not wake it for each one; after this many ticks without a write it waits to be woken.
constexpr std::chrono::milliseconds kFlushTick{1};
constexpr unsigned int kIdleTicks = 20;

BoostSocketServerAdapter::SocketTransferMode readTransferMode(log::Context& log) {
    const std::string value =
        strings::StringUtil::toLower(config::Configuration::findSection("main").getString(
            "socket_transfer_mode", "async_queue"));
    if (value == "sync")
        return BoostSocketServerAdapter::STM_SYNC;
    if (value == "async")
        return BoostSocketServerAdapter::STM_ASYNC;
    if (value == "async_queue")
        return BoostSocketServerAdapter::STM_ASYNC_QUEUE;
    if (value == "async_thread")
        log.debug("socket_transfer_mode async_thread is not supported, using async_queue");
    else
        log.debug("Unknown value for socket_transfer_mode: %s", value.c_str());
    return BoostSocketServerAdapter::STM_ASYNC_QUEUE;
}

// Every IPv4 address unless "socket_bind_address" names one; an address that does not parse
// fails the construction, so that a port meant for one interface is never opened on all.
boost::asio::ip::address readBindAddress(log::Context& log) {
    const std::string text =
        config::Configuration::findSection("main").getString("socket_bind_address", "");
    if (text.empty())
        return boost::asio::ip::address_v4::any();
    boost::system::error_code error;
    const boost::asio::ip::address address = boost::asio::ip::make_address(text, error);
    if (error) {
        log.error("Unusable value for socket_bind_address: %s", text.c_str());
        throw boost::system::system_error(error, "socket_bind_address");
    }
    return address;
}

// Sockets of the adapter are not inherited by programs the process starts: a child would keep
// the port open after the process ended.
void setCloseOnExec(int fd) {
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0)
        ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

// Messages of a connection that are queued or being written; with its write-state lock.
size_t unwritten(const BoostSocketServerAdapter::TcpConnection& connection) {
    const int inFlight = connection.m_PendingWrites.load();
    return connection.m_Queued.messages() + static_cast<size_t>(inFlight > 0 ? inFlight : 0);
}

}  // namespace

BoostSocketServerAdapter::TcpConnection::TcpConnection(BoostSocketServerAdapter* adapter,
                                                       int clientId)
    : m_Adapter(adapter),
      m_Socket(adapter->m_IoService),
      m_ClientId(clientId),
      m_PendingWrites(0),
      m_Dropped(false) {
    std::memset(m_ReceiveBuffer, 0, sizeof(m_ReceiveBuffer));
}

std::string BoostSocketServerAdapter::contextSuffix(unsigned short port) {
    return (boost::format("BoostSocketServerAdapter|%1%") % port).str();
}

BoostSocketServerAdapter::BoostSocketServerAdapter(const std::type_info& ownerType,
                                                   unsigned short port, int maxPendingWrites)
    : m_Server(nullptr),
      m_Log(ownerType, contextSuffix(port).c_str()),
      m_Acceptor(m_IoService),
      m_NextClientId(0),
      m_MaxPendingWrites(maxPendingWrites),
      m_TransferMode(STM_ASYNC_QUEUE),
      m_AcceptRetryTimer(m_IoService),
      m_Stopped(false),
      m_NoReceiverMutex("BoostSocketServerAdapter"),
      m_FlushScheduled(false),
      m_WroteSinceTick(false),
      m_IdleTicks(0),
      m_FlushTimer(m_IoService) {
    const tcp::endpoint endpoint(readBindAddress(m_Log), port);
    m_Acceptor.open(endpoint.protocol());
    setCloseOnExec(m_Acceptor.native_handle());
    m_Acceptor.set_option(tcp::acceptor::reuse_address(true));
    m_Acceptor.bind(endpoint);
    m_Acceptor.listen(kListenBacklog);
    m_TransferMode = readTransferMode(m_Log);
    m_Log.debug("Start BoostSocketServerAdapter on port %u transfer mode %d",
                static_cast<unsigned int>(port), static_cast<int>(m_TransferMode));
    startAccept();
}

BoostSocketServerAdapter::~BoostSocketServerAdapter() {
    stop();
    if (m_WorkerThread)
        m_WorkerThread->stop();
    m_WorkerThread.reset();
}

void BoostSocketServerAdapter::start(SocketServer* server, bool runThread) {
    QEL_ASSERT(m_Server == 0);
    m_Server = server;
    boost::system::error_code error;
    const tcp::endpoint bound = m_Acceptor.local_endpoint(error);
    if (error)
        m_Log.error("local_endpoint: %s", error.message().c_str());
    else
        m_Log.debug("Start BoostSocketServerAdapter Server on port %u",
                    static_cast<unsigned int>(bound.port()));
    m_WorkerThread = IThread::create(m_Log.getAnchor()->m_Name);
    if (runThread)
        runServiceThread();
}

void BoostSocketServerAdapter::runServiceThread() {
    if (!m_WorkerThread || m_WorkerThread->isRunning() || m_Stopped.load())
        return;
    m_Log.debug("runServiceThread");
    m_WorkerThread->start([this] { return serviceFunction(); }, [this] { m_IoService.stop(); });
}

bool BoostSocketServerAdapter::serviceFunction() {
    try {
        m_IoService.run();
    } catch (const std::exception& e) {
        m_Log.error("IOService: %s", e.what());
    } catch (...) {
        m_Log.error("IOService: unknown exception");
    }
    if (!m_WorkerThread->isStopRequested())
        m_IoService.reset();
    return true;
}

void BoostSocketServerAdapter::stop() {
    const bool first = !m_Stopped.exchange(true);
    // The worker is joined before the sockets are closed, so that no handler uses them meanwhile.
    if (m_WorkerThread) {
        try {
            m_WorkerThread->stop();
        } catch (const std::exception& e) {
            // stop() from a callback on the worker itself: the loop ends when the callback
            // returns.
            m_Log.error("stop(): %s", e.what());
        }
    }
    if (!first)
        return;
    ScopedLock lock(lockMutex());
    for (auto& client : m_Clients) {
        boost::system::error_code ignored;
        client.second->m_Socket.close(ignored);
        SpinLock::Guard writeState(client.second->m_WriteState);
        m_DroppedWrites += unwritten(*client.second);
        client.second->m_Queued.clear();
    }
    m_Clients.clear();
    m_Writers.clear();
}

size_t BoostSocketServerAdapter::pendingWrites() {
    if (m_Stopped.load())
        return 0;
    ScopedLock lock(lockMutex());
    size_t pending = 0;
    for (const auto& client : m_Clients) {
        SpinLock::Guard writeState(client.second->m_WriteState);
        pending += unwritten(*client.second);
    }
    return pending;
}

size_t BoostSocketServerAdapter::clientCount() {
    if (m_Stopped.load())
        return 0;
    ScopedLock lock(lockMutex());
    return m_Clients.size();
}

void BoostSocketServerAdapter::startAccept() {
    const int id = m_NextClientId++;
    const auto connection = boost::make_shared<TcpConnection>(this, id);
    m_Log.debug(&m_AcceptReports, "startAccept() on client %d", id);
    m_Acceptor.async_accept(connection->m_Socket,
                            [this, connection](const boost::system::error_code& error) {
                                handleAccept(connection, error);
                            });
}

void BoostSocketServerAdapter::handleAccept(const boost::shared_ptr<TcpConnection>& connection,
                                            const boost::system::error_code& error) {
    const int id = connection->m_ClientId;
    if (error == boost::asio::error::operation_aborted)
        return;  // the acceptor was closed
    if (error) {
        m_Log.error("handleAccept() for client %d '%s'", id, error.message().c_str());
        m_AcceptRetryTimer.expires_after(kAcceptRetryPause);
        m_AcceptRetryTimer.async_wait([this](const boost::system::error_code& timerError) {
            if (!timerError)
                startAccept();
        });
        return;
    }
    setCloseOnExec(connection->m_Socket.native_handle());
    m_Log.debug(&m_AcceptReports, "handleAccept() for client %d", id);
    startRead(connection);
    {
        ScopedLock lock(lockMutex());
        m_Clients.emplace(id, connection);
    }
    m_Writers.push_back(connection);
    if (m_Server) {
        try {
            m_Server->onConnect(id);
        } catch (...) {
            // The event loop logs the exception; accepting goes on.
            startAccept();
            throw;
        }
    }
    startAccept();
}

void BoostSocketServerAdapter::startRead(const boost::shared_ptr<TcpConnection>& connection) {
    connection->m_Socket.async_read_some(
        boost::asio::buffer(connection->m_ReceiveBuffer, TcpConnection::kReceiveBufferSize),
        [this, connection](const boost::system::error_code& error, size_t count) {
            handleRead(connection, error, count);
        });
}

void BoostSocketServerAdapter::handleRead(const boost::shared_ptr<TcpConnection>& connection,
                                          const boost::system::error_code& error, size_t count) {
    const int id = connection->m_ClientId;
    if (!error) {
        if (m_Server) {
            try {
                m_Server->onReceive(id, connection->m_ReceiveBuffer, count);
            } catch (...) {
                // The event loop logs the exception; the client is still read.
                startRead(connection);
                throw;
            }
        }
        startRead(connection);
        return;
    }
    if (error == boost::asio::error::operation_aborted)
        return;  // closed by stop() or by a removal
    // Any failed read ends the client: one that is no longer read would keep its socket and a
    // full write queue for the life of the process.
    {
        ScopedLock lock(lockMutex());
        removeConnection(connection);
    }
    // Logged without the lock: the record may be written to this very adapter.
    if (connection->m_Dropped.load())
        m_Log.error("send() to client %d timed out after %d ms, client dropped", id,
                    kSyncWriteTimeoutMs);
    else if (error != boost::asio::error::eof && error != boost::asio::error::connection_reset)
        m_Log.error("handleRead() for client %d '%s'", id, error.message().c_str());
}

void BoostSocketServerAdapter::removeConnection(
    const boost::shared_ptr<TcpConnection>& connection) {
    const auto it = m_Clients.find(connection->m_ClientId);
    if (it == m_Clients.end() || it->second != connection)
        return;
    boost::system::error_code ignored;
    connection->m_Socket.close(ignored);
    SpinLock::Guard writeState(connection->m_WriteState);
    m_DroppedWrites += unwritten(*connection);
    // The write in progress still uses its chunks; it ends with an error when the loop runs.
    connection->m_Queued.clear();
    m_Clients.erase(it);
    m_Writers.erase(std::remove(m_Writers.begin(), m_Writers.end(), connection), m_Writers.end());
    if (m_Server)
        m_Server->onDisconnect(connection->m_ClientId);
}

void BoostSocketServerAdapter::send(int clientId, const char* data, size_t length) {
    if (m_Stopped.load())
        return;
    ScopedLock lock(lockMutex());
    const auto it = m_Clients.find(clientId);
    if (it == m_Clients.end())
        return;
    const boost::shared_ptr<TcpConnection>& connection = it->second;
    if (m_TransferMode == STM_SYNC) {
        sendSynchronously(*connection, data, length);
        return;
    }
    bool idle = false;
    {
        SpinLock::Guard writeState(connection->m_WriteState);
        size_t held = connection->m_Queued.messages();
        if (m_TransferMode == STM_ASYNC)
            held += static_cast<size_t>(connection->m_PendingWrites.load());
        if (m_MaxPendingWrites <= 0 || held >= static_cast<size_t>(m_MaxPendingWrites)) {
            ++m_DroppedWrites;
            return;
        }
        try {
            connection->m_Queued.append(data, length);
        } catch (const std::bad_alloc&) {
            ++m_DroppedWrites;
            return;
        }
        // A client with a write in progress is served again when that write ends.
        idle = connection->m_PendingWrites.load() == 0;
    }
    if (idle)
        scheduleFlush();
}

void BoostSocketServerAdapter::disconnect(int clientId) {
    if (m_Stopped.load())
        return;
    ScopedLock lock(lockMutex());
    const auto it = m_Clients.find(clientId);
    if (it == m_Clients.end())
        return;
    // As for a stalled client in "sync" mode: the worker's read sees the shut-down socket and
    // removes the client there, whichever thread asks.
    ::shutdown(it->second->m_Socket.native_handle(), SHUT_RDWR);
}

size_t BoostSocketServerAdapter::heldMessages(TcpConnection& connection) {
    SpinLock::Guard writeState(connection.m_WriteState);
    size_t held = connection.m_Queued.messages();
    if (m_TransferMode == STM_ASYNC)
        held += static_cast<size_t>(connection.m_PendingWrites.load());
    return held;
}

void BoostSocketServerAdapter::scheduleFlush() {
    if (m_FlushScheduled.exchange(true))
        return;
    try {
        boost::asio::post(m_IoService, [this] { flush(); });
    } catch (const std::exception&) {
        // Out of memory: the next message tries again.
        m_FlushScheduled.store(false);
    }
}

void BoostSocketServerAdapter::flush() {
    if (m_Stopped.load())
        return;
    std::vector<boost::shared_ptr<TcpConnection>> ready;
    auto startWrites = [&] {
        for (const auto& connection : m_Writers) {
            SpinLock::Guard writeState(connection->m_WriteState);
            if (connection->m_PendingWrites.load() == 0 && takeBatch(*connection))
                ready.push_back(connection);
        }
    };
    startWrites();
    m_IdleTicks = m_WroteSinceTick.exchange(false) ? 0 : m_IdleTicks + 1;
    if (m_IdleTicks >= kIdleTicks) {
        // Quiet: the next message wakes the worker again. One that came before the flag went
        // down is found by a last look; one after it sees the flag down and wakes the worker.
        m_IdleTicks = 0;
        m_FlushScheduled.store(false);
        startWrites();
        const bool keepLooking = !ready.empty() && !m_FlushScheduled.exchange(true);
        for (const auto& connection : ready)
            writeBatch(connection);
        if (!keepLooking)
            return;
    } else {
        for (const auto& connection : ready)
            writeBatch(connection);
    }
    m_FlushTimer.expires_after(kFlushTick);
    m_FlushTimer.async_wait([this](const boost::system::error_code& error) {
        if (!error)
            flush();
    });
}

bool BoostSocketServerAdapter::takeBatch(TcpConnection& connection) {
    if (connection.m_Queued.empty() || !connection.m_Socket.is_open())
        return false;
    const unsigned int messages = connection.m_Queued.take(connection.m_Writing, kMaxWriteBytes);
    connection.m_PendingWrites.store(static_cast<int>(messages));
    m_WroteSinceTick.store(true);
    return true;
}

void BoostSocketServerAdapter::writeBatch(const boost::shared_ptr<TcpConnection>& connection) {
    boost::asio::async_write(connection->m_Socket, MessageChunks::buffers(connection->m_Writing),
                             [this, connection](const boost::system::error_code& error, size_t) {
                                 handleWrite(connection, error);
                             });
}

void BoostSocketServerAdapter::sendSynchronously(TcpConnection& connection, const char* data,
                                                 size_t length) {
    if (connection.m_Dropped.load()) {
        ++m_DroppedWrites;
        return;
    }
    const int fd = connection.m_Socket.native_handle();
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kSyncWriteTimeoutMs);
    while (length > 0) {
        const ssize_t written = ::send(fd, data, length, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (written > 0) {
            data += written;
            length -= static_cast<size_t>(written);
            continue;
        }
        if (written < 0 && errno == EINTR)
            continue;
        if (written == 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
            return;  // a broken connection: its read ends it
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        pollfd writable{fd, POLLOUT, 0};
        if (left > 0 && ::poll(&writable, 1, static_cast<int>(left)) != 0)
            continue;
        // The client took no bytes for the rest of the time. Shutting its socket down ends its
        // read on the worker, which removes it and tells the receiver there: the caller may be
        // iterating over its clients.
        connection.m_Dropped.store(true);
        ++m_DroppedWrites;
        ::shutdown(fd, SHUT_RDWR);
        return;
    }
}

void BoostSocketServerAdapter::handleWrite(const boost::shared_ptr<TcpConnection>& connection,
                                           const boost::system::error_code& error) {
    TcpConnection* client = connection.get();
    QEL_ASSERT(client != 0);
    bool more = false;
    {
        SpinLock::Guard writeState(client->m_WriteState);
        // A closed socket was counted with everything else it held when its client was removed.
        if (error && client->m_Socket.is_open())
            m_DroppedWrites += static_cast<unsigned long>(client->m_PendingWrites.load());
        client->m_Queued.recycle(client->m_Writing);
        client->m_PendingWrites.store(0);
        // After a failed write the client's read ends it, and its removal counts the rest.
        more = !error && takeBatch(*client);
    }
    if (more)
        writeBatch(connection);
}

}  // namespace qel::base::os
