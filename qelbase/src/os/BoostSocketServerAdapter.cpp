#include "os/BoostSocketServerAdapter.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <limits>
#include <new>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>
#include <boost/format.hpp>
#include <boost/make_shared.hpp>

#include <qel/base/config/Configuration.h>
#include <qel/base/log/LogAssertions.h>

#include "strings/StringUtil.h"

namespace qel::base::os {

namespace {

using boost::asio::ip::tcp;
using Source = BoostSocketServerAdapter::TcpConnection::Source;

// How long a synchronous write may wait for its clients to take a message before those that did
// not are dropped.
constexpr int kSyncWriteTimeoutMs = 1000;
// How long a stop waits for the clients to finish the messages they are in the middle of.
constexpr std::chrono::milliseconds kFinishTimeout{500};
constexpr std::chrono::seconds kAcceptRetryPause{1};
// Clients taken from the backlog in one turn of the event loop.
constexpr int kAcceptBurst = 16;
// The chunks of the log shared by all clients, and of each client's own log (its replies).
constexpr size_t kSharedChunk = 64 * 1024;
constexpr size_t kOwnChunk = 4 * 1024;
// One write takes at most this much (and at least the message it starts with), in at most this
// many pieces.
constexpr size_t kMaxWriteBytes = 128 * 1024;
constexpr size_t kMaxWriteBuffers = 16;
// A client is written at most this much at a time before the others get their turn.
constexpr size_t kTurnBytes = kMaxWriteBytes;
// While the worker itself sends (a connection's drain), it writes a client's messages at once
// when this much waits, instead of after the callback.
constexpr size_t kDirectWriteBytes = 64 * 1024;
constexpr uint64_t kSubscribed = std::numeric_limits<uint64_t>::max();
// What the shared log may hold beyond the share of the client furthest behind: the chunk that
// client is in and the one being filled, the message that takes it over its share before it
// gives up its oldest, the chunks of a write under way (a client is moved past them only when
// the write ends), and the spare chunks.
constexpr size_t kShareReserve = 7 * kSharedChunk;
// The send buffer the kernel keeps for each client (it doubles the value for its own use), and
// what a stop gives a client that is in the middle of a message, so that the kernel takes the
// rest of it even from a client that reads slowly or not at all. Both stay below the kernel's
// usual limit for what a process may ask for (net.core.wmem_max, 208 KiB by default).
constexpr int kKernelSendBuffer = 128 * 1024;
constexpr int kKernelSendBufferToFinish = 192 * 1024;
constexpr unsigned int kRefusedReportIntervalMs = 60 * 1000;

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

// A whole number, of bytes when `isSize` also with a suffix K or M (KiB, MiB).
bool parseCount(std::string text, bool isSize, unsigned long long& value) {
    unsigned long long unit = 1;
    if (isSize && !text.empty()) {
        const char last = text.back();
        if (last == 'k' || last == 'K')
            unit = 1024;
        else if (last == 'm' || last == 'M')
            unit = 1024 * 1024;
        if (unit != 1)
            text.pop_back();
    }
    if (text.empty() || text.size() > 12 ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return false;
    value = std::stoull(text) * unit;
    return true;
}

// Sockets of the adapter are not inherited by programs the process starts: a child would keep
// the port open after the process ended.
void setCloseOnExec(int fd) {
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0)
        ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

size_t totalLength(const iovec* pieces, size_t count) {
    size_t total = 0;
    for (size_t i = 0; i < count; ++i)
        total += pieces[i].iov_len;
    return total;
}

// A non-blocking gathering write; the bytes written, or -1 with errno.
ssize_t writeSome(int fd, iovec* pieces, size_t count) {
    msghdr message{};
    message.msg_iov = pieces;
    message.msg_iovlen = count;
    ssize_t written = 0;
    do {
        written = ::sendmsg(fd, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
    } while (written < 0 && errno == EINTR);
    return written;
}

bool wouldBlock(int error) {
    return error == EAGAIN || error == EWOULDBLOCK;
}

}  // namespace

SocketServerLimits SocketServerLimits::fromConfiguration(log::Context& log) {
    SocketServerLimits limits;
    const config::Section main = config::Configuration::findSection("main");
    auto read = [&](const char* key, size_t& value, unsigned long long lowest,
                    unsigned long long highest, bool isSize) {
        std::string text = main.getString(key, "");
        strings::StringUtil::trim(text, " \t");
        if (text.empty())
            return;
        unsigned long long parsed = 0;
        if (!parseCount(text, isSize, parsed) || parsed < lowest || parsed > highest) {
            log.warn("Unusable value for %s: %s, using %zu", key, text.c_str(), value);
            return;
        }
        value = static_cast<size_t>(parsed);
    };
    read("socket_max_clients", limits.maxClients, 1, SocketServerLimits::kMostClients, false);
    read("socket_buffer_total", limits.bufferTotal, kSharedChunk + kShareReserve, 1ULL << 30, true);
    read("socket_client_buffer", limits.clientBuffer, kSharedChunk, 1ULL << 30, true);
    return limits;
}

BoostSocketServerAdapter::TcpConnection::TcpConnection(BoostSocketServerAdapter* adapter,
                                                       int clientId)
    : m_Adapter(adapter), m_Socket(adapter->m_IoService), m_ClientId(clientId), m_Own(kOwnChunk) {
    std::memset(m_ReceiveBuffer, 0, sizeof(m_ReceiveBuffer));
}

std::string BoostSocketServerAdapter::contextSuffix(unsigned short port) {
    return (boost::format("BoostSocketServerAdapter|%1%") % port).str();
}

BoostSocketServerAdapter::BoostSocketServerAdapter(const std::type_info& ownerType,
                                                   unsigned short port, int maxPendingWrites,
                                                   const SocketServerLimits* limits)
    : m_Server(nullptr),
      m_Log(ownerType, contextSuffix(port).c_str()),
      m_Acceptor(m_IoService),
      m_NextClientId(0),
      m_MaxPendingWrites(maxPendingWrites),
      m_TransferMode(STM_ASYNC_QUEUE),
      m_Limits(limits ? *limits : SocketServerLimits::fromConfiguration(m_Log)),
      m_AcceptRetryTimer(m_IoService),
      m_Stopped(false),
      m_NoReceiverMutex("BoostSocketServerAdapter"),
      m_Shared(kSharedChunk),
      m_Wake(
          m_IoService, [this] { return flushRound(); }, [this] { return hasUnseenMessages(); }),
      m_RefusedLimiter(kRefusedReportIntervalMs) {
    m_ClientShare = std::min(m_Limits.clientBuffer, m_Limits.bufferTotal - kShareReserve);
    const tcp::endpoint endpoint(readBindAddress(m_Log), port);
    m_Acceptor.open(endpoint.protocol());
    setCloseOnExec(m_Acceptor.native_handle());
    m_Acceptor.set_option(tcp::acceptor::reuse_address(true));
    m_Acceptor.bind(endpoint);
    // As long a backlog as the system allows: viewers that connect together wait there for the
    // worker, instead of having their handshake dropped.
    m_Acceptor.listen(boost::asio::socket_base::max_listen_connections);
    m_Acceptor.non_blocking(true);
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
    m_WorkerId.store(std::this_thread::get_id());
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
    finishMessagesInProgress();
    {
        SpinLock::Guard guard(m_WriteState);
        for (auto& client : m_Clients) {
            TcpConnection& connection = *client.second;
            m_DroppedWrites += unwrittenMessages(connection);
            connection.m_Removed = true;
            boost::system::error_code ignored;
            connection.m_Socket.close(ignored);
        }
        m_Shared.release(m_Shared.tail());
        m_SharedNeeded = m_Shared.tail();
        m_SharedFront = m_SharedNeeded;
    }
    m_Wake.cancel();
    m_Clients.clear();
    m_Writers.clear();
    m_Subscribers.clear();
    m_SubscribedIds.clear();
    notifyDrained();
}

size_t BoostSocketServerAdapter::pendingWrites() {
    if (m_Stopped.load())
        return 0;
    ScopedLock lock(lockMutex());
    SpinLock::Guard guard(m_WriteState);
    size_t pending = 0;
    for (const auto& client : m_Clients)
        pending += unwrittenMessages(*client.second);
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
    // Clients that connect together wait in the backlog: they are taken several at a time rather
    // than one a turn of the event loop, behind the writes to everyone already there; not all at
    // once, so that the ends of connections that closed meanwhile are seen in between.
    try {
        boost::shared_ptr<TcpConnection> next = connection;
        for (int taken = 0; next; next = ++taken < kAcceptBurst ? acceptWaiting() : nullptr)
            takeClient(next);
    } catch (...) {
        // The event loop logs the exception; accepting goes on.
        startAccept();
        throw;
    }
    startAccept();
}

boost::shared_ptr<BoostSocketServerAdapter::TcpConnection>
BoostSocketServerAdapter::acceptWaiting() {
    auto connection = boost::make_shared<TcpConnection>(this, m_NextClientId);
    boost::system::error_code error;
    m_Acceptor.accept(connection->m_Socket, error);
    // Nobody waiting, or a failure, which the next asynchronous accept reports.
    if (error)
        return boost::shared_ptr<TcpConnection>();
    m_Log.debug(&m_AcceptReports, "startAccept() on client %d", m_NextClientId++);
    return connection;
}

void BoostSocketServerAdapter::takeClient(const boost::shared_ptr<TcpConnection>& connection) {
    const int id = connection->m_ClientId;
    const int fd = connection->m_Socket.native_handle();
    setCloseOnExec(fd);
    // The kernel's share of a client that stops reading is bounded too: what waits beyond it
    // waits in the shared log, where it counts against the adapter's own bounds.
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &kKernelSendBuffer, sizeof(kKernelSendBuffer));
    size_t served = 0;
    {
        ScopedLock lock(lockMutex());
        served = m_Clients.size();
        if (served < m_Limits.maxClients) {
            m_Clients.emplace(id, connection);
            m_Writers.push_back(connection);
        }
    }
    if (served >= m_Limits.maxClients) {
        // Closed before a byte reaches it: it sees the end of its connection, never a part of
        // the stream.
        boost::system::error_code ignored;
        connection->m_Socket.close(ignored);
        ++m_Refused;
        m_Log.warn(&m_RefusedLimiter,
                   "Refused client %d: %zu clients are served (socket_max_clients), %lu refused "
                   "so far",
                   id, served, m_Refused);
        return;
    }
    m_Log.debug(&m_AcceptReports, "handleAccept() for client %d", id);
    startRead(connection);
    if (m_Server)
        m_Server->onConnect(id);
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
    // Any failed read ends the client: one that is no longer read would keep its socket and its
    // messages for ever.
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
    {
        SpinLock::Guard guard(m_WriteState);
        m_DroppedWrites += unwrittenMessages(*connection);
        connection->m_Removed = true;
        m_OwnBytes -= connection->m_Own.heldBytes() + connection->m_Rest.size();
        std::string().swap(connection->m_Rest);
        connection->m_Own.release(connection->m_Own.tail());
        m_Clients.erase(it);
        m_Writers.erase(std::remove(m_Writers.begin(), m_Writers.end(), connection),
                        m_Writers.end());
        m_Subscribers.erase(
            std::remove(m_Subscribers.begin(), m_Subscribers.end(), connection.get()),
            m_Subscribers.end());
        releaseShared();
    }
    notifyDrained();
    if (m_Server)
        m_Server->onDisconnect(connection->m_ClientId);
}

uint64_t BoostSocketServerAdapter::sharedLimit(const TcpConnection& connection) const {
    return std::min(m_Shared.tail(), connection.m_SharedEnd);
}

size_t BoostSocketServerAdapter::unwrittenMessages(const TcpConnection& connection) const {
    if (connection.m_Removed)
        return 0;
    uint64_t unwritten = connection.m_Rest.empty() ? 0 : 1;
    const uint64_t limit = sharedLimit(connection);
    if (connection.m_SkipTo > 0)
        unwritten += m_Shared.messageAt(connection.m_WriteEnd) -
                     m_Shared.messageAt(connection.m_SharedPosition) + m_Shared.messageAt(limit) -
                     m_Shared.messageAt(connection.m_SkipTo);
    else if (connection.m_SharedPosition < limit)
        unwritten += m_Shared.messageAt(limit) - m_Shared.messageAt(connection.m_SharedPosition);
    unwritten += connection.m_Own.messages() - connection.m_Own.messageAt(connection.m_OwnPosition);
    return static_cast<size_t>(unwritten);
}

void BoostSocketServerAdapter::send(int clientId, const char* data, size_t length) {
    if (m_Stopped.load())
        return;
    ScopedLock lock(lockMutex());
    const auto it = m_Clients.find(clientId);
    if (it == m_Clients.end())
        return;
    TcpConnection& connection = *it->second;
    if (m_TransferMode == STM_SYNC) {
        writeSynchronously({&connection}, data, length);
        return;
    }
    size_t unseen = 0;
    {
        SpinLock::Guard guard(m_WriteState);
        const uint64_t waiting =
            connection.m_Own.messages() - connection.m_Own.messageAt(connection.m_OwnPosition);
        if (m_MaxPendingWrites <= 0 || waiting >= static_cast<uint64_t>(m_MaxPendingWrites) ||
            m_Shared.heldBytes() + m_OwnBytes + length > m_Limits.bufferTotal) {
            ++m_DroppedWrites;
            return;
        }
        const size_t before = connection.m_Own.heldBytes();
        try {
            connection.m_Own.append(data, length);
        } catch (const std::bad_alloc&) {
            ++m_DroppedWrites;
            return;
        }
        m_OwnBytes += connection.m_Own.heldBytes() - before;
        m_AppendedBytes += length;
        unseen = static_cast<size_t>(m_AppendedBytes - m_AppendedSeen);
    }
    wake(&connection, unseen);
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

void BoostSocketServerAdapter::sendToEach(const std::list<int>& clientIds, const char* data,
                                          size_t length) {
    // The caller holds the receiver's mutex, which guards the client table.
    if (m_Stopped.load())
        return;
    if (clientIds.size() != m_SubscribedIds.size() ||
        !std::equal(clientIds.begin(), clientIds.end(), m_SubscribedIds.begin())) {
        // The clients changed: those new to the list get the shared messages from this one on,
        // those no longer in it get what was written for them so far.
        std::vector<TcpConnection*> now;
        now.reserve(clientIds.size());
        for (int id : clientIds) {
            const auto it = m_Clients.find(id);
            if (it != m_Clients.end())
                now.push_back(it->second.get());
        }
        SpinLock::Guard guard(m_WriteState);
        const uint64_t tail = m_Shared.tail();
        for (TcpConnection* connection : m_Subscribers) {
            if (std::find(now.begin(), now.end(), connection) == now.end()) {
                connection->m_Subscribed = false;
                connection->m_SharedEnd = tail;
            }
        }
        for (TcpConnection* connection : now) {
            if (connection->m_Subscribed)
                continue;
            if (connection->m_SharedPosition >= sharedLimit(*connection))
                connection->m_SharedPosition = tail;
            connection->m_Subscribed = true;
            connection->m_SharedEnd = kSubscribed;
        }
        m_Subscribers.swap(now);
        m_SubscribedIds.assign(clientIds.begin(), clientIds.end());
    }
    if (m_Subscribers.empty())
        return;
    if (m_TransferMode == STM_SYNC) {
        writeSynchronously(m_Subscribers, data, length);
        return;
    }
    size_t unseen = 0;
    {
        SpinLock::Guard guard(m_WriteState);
        try {
            m_Shared.append(data, length);
        } catch (const std::bad_alloc&) {
            m_DroppedWrites += m_Subscribers.size();
            return;
        }
        m_AppendedBytes += length;
        unseen = static_cast<size_t>(m_AppendedBytes - m_AppendedSeen);
        if (m_Shared.tail() - m_SharedNeeded > m_ClientShare)
            enforceShares();
    }
    wake(nullptr, unseen);
}

void BoostSocketServerAdapter::wake(TcpConnection* direct, size_t unseen) {
    if (onWorker()) {
        // Sent from a callback (a reply, or the drain of a new client's kept messages): written
        // now rather than after the callback, so that a long drain does not pile up.
        for (const auto& connection : m_Writers) {
            if (direct != nullptr && connection.get() != direct)
                continue;
            bool now = direct != nullptr;
            if (!now) {
                SpinLock::Guard guard(m_WriteState);
                now = sharedLimit(*connection) >= connection->m_SharedPosition + kDirectWriteBytes;
            }
            if (now)
                serve(connection);
        }
    }
    m_Wake.notify(unseen);
}

void BoostSocketServerAdapter::enforceShares() {
    const uint64_t tail = m_Shared.tail();
    // A client that fell behind gives up a little more than it must, so that this happens
    // once per chunk rather than once per message.
    const size_t slack = std::min(kSharedChunk, m_ClientShare / 4);
    for (const auto& writer : m_Writers) {
        TcpConnection& connection = *writer;
        const uint64_t limit = sharedLimit(connection);
        // Where it goes on from: a client being written shared messages is past that write.
        const bool writing = connection.m_InSend && connection.m_Writing == Source::kShared;
        const uint64_t from = writing ? std::max(connection.m_SkipTo, connection.m_WriteEnd)
                                      : connection.m_SharedPosition;
        if (connection.m_Removed || from >= limit || tail - from <= m_ClientShare)
            continue;
        const uint64_t target =
            m_Shared.boundaryAtOrAfter(std::min(limit, tail - m_ClientShare + slack));
        if (!writing) {
            dropShared(connection, target);
        } else if (target > from) {
            m_DroppedWrites += m_Shared.messageAt(target) - m_Shared.messageAt(from);
            connection.m_SkipTo = target;
        }
    }
    releaseShared();
}

void BoostSocketServerAdapter::skipAhead(TcpConnection& connection) {
    const uint64_t skipTo = connection.m_SkipTo;
    connection.m_SkipTo = 0;
    const uint64_t position = connection.m_SharedPosition;
    const uint64_t writeEnd = connection.m_WriteEnd;
    if (connection.m_Writing == Source::kShared && position < writeEnd) {
        // The rest of the write is given up too, but for the message the client is in, which
        // goes out from a copy.
        uint64_t first = m_Shared.messageAt(position);
        if (!m_Shared.isBoundary(position)) {
            try {
                m_Shared.copy(position, m_Shared.boundaryAtOrAfter(position, writeEnd),
                              connection.m_Rest);
            } catch (const std::bad_alloc&) {
                connection.m_Broken = true;
                ::shutdown(connection.m_Socket.native_handle(), SHUT_RDWR);
                return;
            }
            m_OwnBytes += connection.m_Rest.size();
            connection.m_RestWritten = 0;
            ++first;
        }
        m_DroppedWrites += m_Shared.messageAt(writeEnd) - first;
    }
    connection.m_Writing = connection.m_Rest.empty() ? Source::kNone : Source::kRest;
    connection.m_SharedPosition = skipTo;
}

void BoostSocketServerAdapter::dropShared(TcpConnection& connection, uint64_t target) {
    const uint64_t position = connection.m_SharedPosition;
    if (target <= position)
        return;
    uint64_t first = m_Shared.messageAt(position);
    if (!m_Shared.isBoundary(position)) {
        // The client is in the middle of a message: the rest goes out from a copy, so that its
        // stream stays whole, and the chunks can go.
        try {
            m_Shared.copy(position, m_Shared.boundaryAtOrAfter(position), connection.m_Rest);
        } catch (const std::bad_alloc&) {
            // Without the rest the stream cannot go on: the client is ended instead.
            connection.m_Broken = true;
            ::shutdown(connection.m_Socket.native_handle(), SHUT_RDWR);
            return;
        }
        m_OwnBytes += connection.m_Rest.size();
        connection.m_RestWritten = 0;
        connection.m_Writing = Source::kRest;
        ++first;
    } else if (connection.m_Writing == Source::kShared) {
        connection.m_Writing = Source::kNone;
    }
    m_DroppedWrites += m_Shared.messageAt(target) - first;
    connection.m_SharedPosition = target;
}

void BoostSocketServerAdapter::releaseShared() {
    const uint64_t tail = m_Shared.tail();
    // The oldest position anybody needs; where the next drop is due; and, for a client being
    // written that is to skip ahead, the chunks between its write and where it goes on, which
    // nobody needs when nobody else is there.
    uint64_t front = tail;
    uint64_t resume = tail;
    uint64_t others = tail;
    const TcpConnection* skipping = nullptr;
    for (const auto& writer : m_Writers) {
        const TcpConnection& connection = *writer;
        if (connection.m_Removed)
            continue;
        if (connection.m_SkipTo > 0) {
            skipping = &connection;
            front = std::min(front, connection.m_SharedPosition);
            resume = std::min(resume, connection.m_SkipTo);
        } else if (connection.m_SharedPosition < sharedLimit(connection)) {
            front = std::min(front, connection.m_SharedPosition);
            resume = std::min(resume, connection.m_SharedPosition);
            others = std::min(others, connection.m_SharedPosition);
        }
    }
    m_SharedNeeded = resume;
    m_SharedFront = front;
    m_Shared.release(front);
    if (skipping != nullptr)
        m_Shared.releaseBetween(skipping->m_WriteEnd, std::min(skipping->m_SkipTo, others));
}

size_t BoostSocketServerAdapter::prepareWrite(TcpConnection& connection, iovec* out,
                                              size_t maxBuffers) {
    if (connection.m_Removed || connection.m_Broken)
        return 0;
    if (!connection.m_Rest.empty()) {
        connection.m_Writing = Source::kRest;
        out[0].iov_base = &connection.m_Rest[connection.m_RestWritten];
        out[0].iov_len = connection.m_Rest.size() - connection.m_RestWritten;
        return 1;
    }
    if (connection.m_Writing == Source::kShared &&
        connection.m_SharedPosition < connection.m_WriteEnd)
        return m_Shared.buffers(connection.m_SharedPosition, connection.m_WriteEnd, out,
                                maxBuffers);
    if (connection.m_Writing == Source::kOwn && connection.m_OwnPosition < connection.m_WriteEnd)
        return connection.m_Own.buffers(connection.m_OwnPosition, connection.m_WriteEnd, out,
                                        maxBuffers);
    // At a message boundary: the client's own messages first.
    connection.m_Writing = Source::kNone;
    if (connection.m_OwnPosition < connection.m_Own.tail()) {
        connection.m_Writing = Source::kOwn;
        connection.m_WriteEnd = connection.m_Own.writeEnd(connection.m_OwnPosition, kMaxWriteBytes);
        return connection.m_Own.buffers(connection.m_OwnPosition, connection.m_WriteEnd, out,
                                        maxBuffers);
    }
    const uint64_t limit = sharedLimit(connection);
    if (connection.m_SharedPosition < limit) {
        connection.m_Writing = Source::kShared;
        connection.m_WriteEnd =
            std::min(limit, m_Shared.writeEnd(connection.m_SharedPosition, kMaxWriteBytes));
        return m_Shared.buffers(connection.m_SharedPosition, connection.m_WriteEnd, out,
                                maxBuffers);
    }
    return 0;
}

void BoostSocketServerAdapter::advance(TcpConnection& connection, size_t written) {
    switch (connection.m_Writing) {
        case Source::kRest:
            connection.m_RestWritten += written;
            if (connection.m_RestWritten >= connection.m_Rest.size()) {
                m_OwnBytes -= connection.m_Rest.size();
                std::string().swap(connection.m_Rest);
                connection.m_RestWritten = 0;
                connection.m_Writing = Source::kNone;
            }
            break;
        case Source::kShared:
            connection.m_SharedPosition += written;
            if (connection.m_SharedPosition >= connection.m_WriteEnd)
                connection.m_Writing = Source::kNone;
            break;
        case Source::kOwn: {
            const size_t before = connection.m_Own.heldBytes();
            connection.m_OwnPosition += written;
            connection.m_Own.release(connection.m_OwnPosition);
            m_OwnBytes -= before - connection.m_Own.heldBytes();
            if (connection.m_OwnPosition >= connection.m_WriteEnd)
                connection.m_Writing = Source::kNone;
            break;
        }
        case Source::kNone:
            break;
    }
}

void BoostSocketServerAdapter::serve(const boost::shared_ptr<TcpConnection>& connection) {
    const int fd = connection->m_Socket.native_handle();
    size_t turn = 0;
    for (;;) {
        iovec pieces[kMaxWriteBuffers];
        size_t count = 0;
        {
            SpinLock::Guard guard(m_WriteState);
            if (connection->m_AwaitingWritable)
                return;
            count = prepareWrite(*connection, pieces, kMaxWriteBuffers);
            connection->m_InSend = count > 0;
        }
        if (count == 0)
            break;
        const size_t wanted = totalLength(pieces, count);
        const ssize_t written = writeSome(fd, pieces, count);
        const int error = written < 0 ? errno : 0;
        {
            SpinLock::Guard guard(m_WriteState);
            connection->m_InSend = false;
            // Only the client furthest behind holds chunks that nobody else needs.
            const bool front =
                connection->m_SharedPosition == m_SharedFront || connection->m_SkipTo > 0;
            if (written > 0)
                advance(*connection, static_cast<size_t>(written));
            if (connection->m_SkipTo > 0)
                skipAhead(*connection);
            if (error != 0 && !wouldBlock(error))
                connection->m_Broken = true;
            if (front)
                releaseShared();
        }
        if (error != 0 && !wouldBlock(error)) {
            // A broken connection: its read ends it, and its removal counts what it still had.
            ::shutdown(fd, SHUT_RDWR);
            return;
        }
        if (wouldBlock(error) || static_cast<size_t>(written) < wanted) {
            awaitWritable(connection);
            return;
        }
        turn += static_cast<size_t>(written);
        if (turn >= kTurnBytes) {
            // The other clients get their turn; this one goes on after them.
            boost::asio::post(m_IoService, [this, connection] { serve(connection); });
            return;
        }
    }
    notifyDrained();
}

void BoostSocketServerAdapter::awaitWritable(const boost::shared_ptr<TcpConnection>& connection) {
    {
        SpinLock::Guard guard(m_WriteState);
        connection->m_AwaitingWritable = true;
    }
    connection->m_Socket.async_wait(tcp::socket::wait_write,
                                    [this, connection](const boost::system::error_code& error) {
                                        {
                                            SpinLock::Guard guard(m_WriteState);
                                            connection->m_AwaitingWritable = false;
                                        }
                                        if (!error)
                                            serve(connection);
                                    });
}

size_t BoostSocketServerAdapter::flushRound() {
    uint64_t appended = 0;
    {
        SpinLock::Guard guard(m_WriteState);
        appended = m_AppendedBytes - m_AppendedSeen;
        m_AppendedSeen = m_AppendedBytes;
    }
    if (m_Stopped.load())
        return 0;
    for (const auto& connection : m_Writers)
        serve(connection);
    return static_cast<size_t>(appended);
}

bool BoostSocketServerAdapter::hasUnseenMessages() {
    SpinLock::Guard guard(m_WriteState);
    return m_AppendedBytes != m_AppendedSeen;
}

void BoostSocketServerAdapter::writeSynchronously(const std::vector<TcpConnection*>& connections,
                                                  const char* data, size_t length) {
    struct Target {
        TcpConnection* connection;
        size_t written;
    };
    std::vector<Target> waiting;
    auto writeMore = [&](Target& target) {
        // True when the target needs no more writing (done, or broken: its read ends it).
        const int fd = target.connection->m_Socket.native_handle();
        while (target.written < length) {
            const ssize_t n = ::send(fd, data + target.written, length - target.written,
                                     MSG_NOSIGNAL | MSG_DONTWAIT);
            if (n > 0) {
                target.written += static_cast<size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && wouldBlock(errno))
                return false;
            ++m_DroppedWrites;
            return true;
        }
        return true;
    };
    for (TcpConnection* connection : connections) {
        if (connection->m_Dropped.load()) {
            ++m_DroppedWrites;
            continue;
        }
        Target target{connection, 0};
        if (!writeMore(target))
            waiting.push_back(target);
    }
    // One deadline for all of them: however many stall, the message waits for them once.
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kSyncWriteTimeoutMs);
    std::vector<pollfd> writable;
    while (!waiting.empty()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        if (left <= 0)
            break;
        writable.clear();
        for (const Target& target : waiting)
            writable.push_back({target.connection->m_Socket.native_handle(), POLLOUT, 0});
        if (::poll(writable.data(), writable.size(), static_cast<int>(left)) < 0 && errno != EINTR)
            break;
        size_t kept = 0;
        for (size_t i = 0; i < waiting.size(); ++i)
            if (writable[i].revents == 0 || !writeMore(waiting[i]))
                waiting[kept++] = waiting[i];
        waiting.resize(kept);
    }
    for (const Target& target : waiting) {
        // The client took no more for the rest of the time. Shutting its socket down ends its
        // read on the worker, which removes it and tells the receiver there: the caller may be
        // iterating over its clients.
        target.connection->m_Dropped.store(true);
        ++m_DroppedWrites;
        ::shutdown(target.connection->m_Socket.native_handle(), SHUT_RDWR);
    }
}

void BoostSocketServerAdapter::finishMessagesInProgress() {
    struct Rest {
        boost::shared_ptr<TcpConnection> connection;
        uint64_t end;
    };
    std::vector<Rest> unfinished;
    {
        SpinLock::Guard guard(m_WriteState);
        for (const auto& writer : m_Writers) {
            TcpConnection& connection = *writer;
            if (connection.m_Broken)
                continue;
            // The end of the message the client is in, if it is in one.
            if (!connection.m_Rest.empty())
                unfinished.push_back({writer, 0});
            else if (connection.m_Writing == Source::kShared &&
                     !m_Shared.isBoundary(connection.m_SharedPosition))
                unfinished.push_back(
                    {writer, m_Shared.boundaryAtOrAfter(connection.m_SharedPosition)});
            else if (connection.m_Writing == Source::kOwn &&
                     !connection.m_Own.isBoundary(connection.m_OwnPosition))
                unfinished.push_back(
                    {writer, connection.m_Own.boundaryAtOrAfter(connection.m_OwnPosition)});
        }
    }
    for (const Rest& rest : unfinished)
        ::setsockopt(rest.connection->m_Socket.native_handle(), SOL_SOCKET, SO_SNDBUF,
                     &kKernelSendBufferToFinish, sizeof(kKernelSendBufferToFinish));
    const auto deadline = std::chrono::steady_clock::now() + kFinishTimeout;
    std::vector<pollfd> writable;
    while (!unfinished.empty()) {
        size_t kept = 0;
        for (Rest& rest : unfinished) {
            TcpConnection& connection = *rest.connection;
            bool done = false;
            bool failed = false;
            {
                SpinLock::Guard guard(m_WriteState);
                iovec pieces[kMaxWriteBuffers];
                size_t count = 0;
                if (connection.m_Writing == Source::kRest) {
                    pieces[0].iov_base = &connection.m_Rest[connection.m_RestWritten];
                    pieces[0].iov_len = connection.m_Rest.size() - connection.m_RestWritten;
                    count = 1;
                } else if (connection.m_Writing == Source::kShared) {
                    count = m_Shared.buffers(connection.m_SharedPosition, rest.end, pieces,
                                             kMaxWriteBuffers);
                } else {
                    count = connection.m_Own.buffers(connection.m_OwnPosition, rest.end, pieces,
                                                     kMaxWriteBuffers);
                }
                // The worker has stopped: nobody else writes to the socket now.
                const ssize_t written =
                    writeSome(connection.m_Socket.native_handle(), pieces, count);
                failed = written < 0 && !wouldBlock(errno);
                if (written > 0)
                    advance(connection, static_cast<size_t>(written));
                switch (connection.m_Writing) {
                    case Source::kRest:
                        done = connection.m_Rest.empty();
                        break;
                    case Source::kShared:
                        done = connection.m_SharedPosition >= rest.end;
                        break;
                    case Source::kOwn:
                        done = connection.m_OwnPosition >= rest.end;
                        break;
                    case Source::kNone:
                        done = true;
                        break;
                }
            }
            if (!done && !failed)
                unfinished[kept++] = rest;
        }
        unfinished.resize(kept);
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              deadline - std::chrono::steady_clock::now())
                              .count();
        if (unfinished.empty() || left <= 0)
            break;
        writable.clear();
        for (const Rest& rest : unfinished)
            writable.push_back({rest.connection->m_Socket.native_handle(), POLLOUT, 0});
        ::poll(writable.data(), writable.size(), static_cast<int>(left));
    }
}

bool BoostSocketServerAdapter::drain(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    ++m_Draining;
    bool empty = false;
    for (;;) {
        // Seen before the count is taken, so that a write that ends after it wakes the wait.
        unsigned long seen = 0;
        {
            std::lock_guard<std::mutex> lock(m_DrainMutex);
            seen = m_DrainGeneration;
        }
        empty = pendingWrites() == 0;
        if (empty || m_Stopped.load())
            break;
        std::unique_lock<std::mutex> lock(m_DrainMutex);
        if (!m_Drained.wait_until(lock, deadline, [&] { return m_DrainGeneration != seen; }))
            break;
    }
    --m_Draining;
    return empty || pendingWrites() == 0;
}

void BoostSocketServerAdapter::notifyDrained() {
    if (m_Draining.load() == 0)
        return;
    {
        std::lock_guard<std::mutex> lock(m_DrainMutex);
        ++m_DrainGeneration;
    }
    m_Drained.notify_all();
}

}  // namespace qel::base::os
