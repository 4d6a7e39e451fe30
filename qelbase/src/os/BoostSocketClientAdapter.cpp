#include "os/BoostSocketClientAdapter.h"

#include <fcntl.h>

#include <chrono>
#include <exception>
#include <new>
#include <string>

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/format.hpp>
#include <boost/make_shared.hpp>
#include <boost/system/system_error.hpp>

#include <qel/base/config/Configuration.h>
#include <qel/base/log/Limiters.h>
#include <qel/base/log/LogAssertions.h>

#include "os/TcpAcknowledged.h"
#include "strings/StringUtil.h"

namespace qel::base::os {

using boost::asio::ip::tcp;
using boost::system::error_code;

namespace {

constexpr std::chrono::seconds kReconnectPause{1};
// One write takes at most this much of the waiting messages (and at least one chunk).
constexpr size_t kMaxWriteBytes = 64 * 1024;
// While nothing is written, the peer's acknowledgements are looked for after these waits,
// doubling from the first to the longest.
constexpr std::chrono::milliseconds kFirstAcknowledgeWait{1};
constexpr std::chrono::milliseconds kLongestAcknowledgeWait{100};
// How often a connection being finished is looked at, and how long finish() waits beyond its
// latest end for a worker that does not get to run its loop.
constexpr std::chrono::milliseconds kFinishTick{1};
constexpr std::chrono::milliseconds kFinishMargin{1000};
// A finish whose peer goes on acknowledging lasts at most this many bounds.
constexpr int kFinishBounds = 5;

// What a caller does when the bound of pending writes is reached, from section "main".
constexpr const char* kFullKey = "socket_client_full";
constexpr const char* kFullWaitKey = "socket_client_full_wait_ms";
constexpr long kLongestFullWaitMs = 60 * 1000;

// A value that cannot be used keeps the default (drop; 100 ms), with a WARN that names the key
// and what it takes.
void readFullPolicy(log::Context& log, bool& wait, std::chrono::milliseconds& bound) {
    const config::Section main = config::Configuration::findSection("main");
    std::string policy = main.getString(kFullKey, "");
    strings::StringUtil::trim(policy, " \t");
    policy = strings::StringUtil::toLower(policy);
    if (policy == "wait")
        wait = true;
    else if (!policy.empty() && policy != "drop")
        log.warn("Unusable value for %s: %s (use drop or wait), using drop", kFullKey,
                 policy.c_str());
    std::string text = main.getString(kFullWaitKey, "");
    strings::StringUtil::trim(text, " \t");
    if (text.empty())
        return;
    const bool digits = text.size() <= 6 && std::all_of(text.begin(), text.end(), [](char c) {
                            return c >= '0' && c <= '9';
                        });
    const long value = digits ? std::stol(text) : 0;
    if (value < 1 || value > kLongestFullWaitMs) {
        log.warn("Unusable value for %s: %s (use 1 to %ld), using %ld", kFullWaitKey, text.c_str(),
                 kLongestFullWaitMs, static_cast<long>(bound.count()));
        return;
    }
    bound = std::chrono::milliseconds(value);
}

std::string contextName(const std::string& host, unsigned short port) {
    return (boost::format("BoostSocketClientAdapter|%1%|%2%") % host % port).str();
}

// The ends of a connection that need no record: the peer closed or reset it.
bool isOrdinaryLoss(const error_code& error) {
    return error == boost::asio::error::eof || error == boost::asio::error::connection_reset ||
           error == boost::asio::error::broken_pipe;
}

}  // namespace

void BoostSocketClientAdapter::Unacknowledged::push(uint32_t size) {
    if (m_Count == m_Sizes.size()) {
        std::vector<uint32_t> grown(std::max<size_t>(64, m_Sizes.size() * 2));
        for (size_t i = 0; i < m_Count; ++i)
            grown[i] = m_Sizes[(m_Head + i) % m_Sizes.size()];
        m_Sizes.swap(grown);
        m_Head = 0;
    }
    m_Sizes[(m_Head + m_Count) % m_Sizes.size()] = size;
    ++m_Count;
}

void BoostSocketClientAdapter::Unacknowledged::pop() {
    m_Head = (m_Head + 1) % m_Sizes.size();
    --m_Count;
}

void BoostSocketClientAdapter::Unacknowledged::dropNewest() {
    --m_Count;
}

void BoostSocketClientAdapter::Unacknowledged::clear() {
    m_Head = 0;
    m_Count = 0;
}

// The outcome of one asynchronous step. Shared with its handler, so that a handler that runs
// late (its step was abandoned when the loop was stopped) only writes into its own record.
struct BoostSocketClientAdapter::Completion {
    bool done = false;
    error_code error;
    std::vector<tcp::endpoint> endpoints;
};

BoostSocketClientAdapter::BoostSocketClientAdapter(const std::type_info& ownerType,
                                                   const std::string& host, unsigned short port,
                                                   int maxPendingWrites)
    : m_Client(nullptr),
      m_Log(ownerType, contextName(host, port).c_str()),
      m_Host(host),
      m_Port(port),
      m_ReceiveBuffer(),
      m_MaxPendingWrites(maxPendingWrites),
      m_PendingWrites(0),
      m_DroppedWrites(0),
      m_Mutex("BoostSocketClientAdapter"),
      m_Connected(false),
      m_Generation(0),
      m_Writing(false),
      m_WritingMessages(0),
      m_Wake(
          m_IoService, [this] { return flushRound(); }, [this] { return hasUnseenMessages(); }),
      m_PauseTimer(m_IoService),
      m_ConnectionLost(false),
      m_AcknowledgeTimer(m_IoService),
      m_FinishTimer(m_IoService) {
    readFullPolicy(m_Log, m_WaitWhenFull, m_FullWait);
}

BoostSocketClientAdapter::~BoostSocketClientAdapter() {
    m_Client.store(nullptr);
    if (m_WorkerThread) {
        // A child has no such thread to join; the object is kept as it is.
        if (m_Process.isChild())
            keepForever(std::move(m_WorkerThread));
        else
            m_WorkerThread->stop();
        m_WorkerThread.reset();
    }
    m_Server.reset();
}

void BoostSocketClientAdapter::start() {
    m_Log.debug("Start");
    QEL_ASSERT(m_WorkerThread == 0);
    {
        ScopedLock lock(m_Mutex);
        m_Finishing = false;
    }
    m_FinishRequested.store(false);
    {
        std::lock_guard<std::mutex> lock(m_FinishMutex);
        m_FinishDone = false;
    }
    m_WorkerThread = IThread::create(m_Log.getAnchor()->m_Name);
    QEL_ASSERT(m_WorkerThread != 0);
    IThread* const worker = m_WorkerThread.get();
    // Stopping the loop ends whatever the worker waits for: a lookup, a connect, the pause
    // or the traffic of a connection.
    m_WorkerThread->start([this, worker] { return connectionLoop(*worker); },
                          [this] { m_IoService.stop(); });
}

void BoostSocketClientAdapter::stop() {
    QEL_ASSERT(m_WorkerThread != 0);
    if (m_Process.isChild()) {
        keepForever(std::move(m_WorkerThread));
        return;
    }
    m_WorkerThread->stop();
    m_WorkerThread.reset();
}

void BoostSocketClientAdapter::finish(std::chrono::milliseconds bound) {
    QEL_ASSERT(m_WorkerThread != 0);
    bool connected = false;
    {
        ScopedLock lock(m_Mutex);
        m_Finishing = true;
        connected = m_Connected;
        SpinLock::Guard writeState(m_WriteState);
        m_Accepting.store(false);
    }
    // A caller waiting for room is refused now rather than at the end of its wait.
    if (!m_Process.isChild())
        wakeWaiters();
    // Without a connection nothing is held: a connection made from now on gets no message.
    if (connected && !m_Process.isChild()) {
        const auto now = std::chrono::steady_clock::now();
        // A peer that keeps taking what is held gets it all, within a few bounds; one that
        // takes nothing for a whole bound is reset.
        const auto deadline = now + bound * kFinishBounds;
        m_FinishBound = bound;
        m_FinishProgress = now;
        m_FinishAcknowledged = 0;
        m_FinishDeadline = deadline;
        m_FinishRequested.store(true);
        bool posted = true;
        try {
            boost::asio::post(m_IoService, [this] { checkFinished(); });
        } catch (const std::exception&) {
            posted = false;
        }
        std::unique_lock<std::mutex> lock(m_FinishMutex);
        if (posted)
            m_FinishChanged.wait_until(lock, deadline + kFinishMargin,
                                       [this] { return m_FinishDone; });
    }
    stop();
}

void BoostSocketClientAdapter::checkFinished() {
    if (!m_Serving) {
        signalFinished();
        return;
    }
    const uint64_t bytes = acknowledged();
    bool done = false;
    {
        SpinLock::Guard writeState(m_WriteState);
        forgetAcknowledged(bytes);
        done = m_Unacknowledged.size() == 0;
    }
    const auto now = std::chrono::steady_clock::now();
    if (bytes > m_FinishAcknowledged) {
        m_FinishAcknowledged = bytes;
        m_FinishProgress = now;
    }
    if (done || now >= m_FinishDeadline || now >= m_FinishProgress + m_FinishBound) {
        // serveConnection ends the connection, at a message's end when everything arrived.
        m_ConnectionLost = true;
        return;
    }
    m_FinishTimer.expires_after(kFinishTick);
    m_FinishTimer.async_wait([this](const error_code& error) {
        if (!error)
            checkFinished();
    });
}

void BoostSocketClientAdapter::signalFinished() {
    std::lock_guard<std::mutex> lock(m_FinishMutex);
    m_FinishDone = true;
    m_FinishChanged.notify_all();
}

void BoostSocketClientAdapter::setClient(SocketClient* client) {
    m_Client.store(client);
}

bool BoostSocketClientAdapter::isConnected() {
    ScopedLock lock(m_Mutex);
    return m_Server && m_Connected;
}

unsigned int BoostSocketClientAdapter::pendingWrites() {
    return m_UnacknowledgedCount.load();
}

unsigned long BoostSocketClientAdapter::droppedWrites() {
    return m_DroppedWrites.load();
}

// The bound counts messages not yet written. The worker's own sends (the drain of what a
// client kept) are never refused: it cannot write while it runs them.
bool BoostSocketClientAdapter::send(const char* data, size_t length) {
    if (length > UINT32_MAX)
        return false;
    size_t unseen = 0;
    std::chrono::steady_clock::time_point deadline;
    bool waited = false;
    for (;;) {
        {
            SpinLock::Guard writeState(m_WriteState);
            if (!m_Accepting.load(std::memory_order_relaxed))
                return false;
            if (m_PendingWrites.load(std::memory_order_relaxed) >= m_MaxPendingWrites &&
                std::this_thread::get_id() != m_WorkerId.load()) {
                // Waiting makes sense only where the worker runs: not in a child of fork().
                if (!m_WaitWhenFull || m_WaitRanOut || m_Process.isChild())
                    return false;
            } else {
                try {
                    m_Unacknowledged.push(static_cast<uint32_t>(length));
                } catch (const std::bad_alloc&) {
                    return false;
                }
                try {
                    m_Queued.append(data, length);
                } catch (const std::bad_alloc&) {
                    m_Unacknowledged.dropNewest();
                    return false;
                }
                // Plain stores under the lock: a locked instruction (a full barrier) for each
                // record would stall the logging thread on the lines the worker shares with it.
                m_UnacknowledgedCount.store(static_cast<unsigned int>(m_Unacknowledged.size()),
                                            std::memory_order_relaxed);
                m_PendingWrites.store(m_PendingWrites.load(std::memory_order_relaxed) + 1,
                                      std::memory_order_relaxed);
                m_WaitRanOut = false;
                m_UnseenBytes += length;
                unseen = m_UnseenBytes;
                break;
            }
        }
        if (!waited) {
            deadline = std::chrono::steady_clock::now() + m_FullWait;
            waited = true;
        }
        if (!waitForRoom(deadline)) {
            SpinLock::Guard writeState(m_WriteState);
            m_WaitRanOut = true;
            return false;
        }
    }
    // The worker writes one message after the other (never interleaved), woken once per batch.
    // Logged without the lock: the record may come back here when this adapter carries the log.
    if (!m_Wake.notify(unseen))
        m_Log.error("boost::asio::post(): no memory to wake the worker; the message waits");
    return true;
}

// The waiter counts itself before it looks at the pending count, and the worker changes that
// count before it looks for waiters: one of the two sees the other.
bool BoostSocketClientAdapter::waitForRoom(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock<std::mutex> lock(m_RoomMutex);
    m_RoomWaiters.fetch_add(1);
    const bool room = m_RoomChanged.wait_until(lock, deadline, [this] {
        return m_PendingWrites.load() < m_MaxPendingWrites || !m_Accepting.load();
    });
    m_RoomWaiters.fetch_sub(1);
    return room;
}

void BoostSocketClientAdapter::addPendingWrites(int change) {
    m_PendingWrites.store(m_PendingWrites.load(std::memory_order_relaxed) + change,
                          std::memory_order_relaxed);
}

// The fence orders the change of the pending count (or of m_Accepting) before the look for
// waiters, as the waiter's count of itself comes before its look at them.
void BoostSocketClientAdapter::wakeWaiters() {
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (m_RoomWaiters.load() == 0)
        return;
    std::lock_guard<std::mutex> lock(m_RoomMutex);
    m_RoomChanged.notify_all();
}

bool BoostSocketClientAdapter::connectionLoop(IThread& worker) {
    m_WorkerId.store(std::this_thread::get_id());
    auto tryLimiter = std::make_unique<log::LimitExponentially>();
    auto failLimiter = std::make_unique<log::LimitExponentially>();
    tcp::resolver resolver(m_IoService);
    std::vector<tcp::endpoint> endpoints;
    size_t next = 0;
    const int port = m_Port;

    error_code error = resolve(worker, resolver, endpoints);
    if (error && !worker.isStopRequested())
        throw boost::system::system_error(error, "resolve");

    while (!worker.isStopRequested()) {
        m_Log.debug(tryLimiter.get(), "Try connect %s:%d", m_Host.c_str(), port);
        try {
            auto socket = std::make_unique<tcp::socket>(m_IoService);
            ScopedLock lock(m_Mutex);
            m_Server = std::move(socket);
        } catch (const std::exception& e) {
            m_Log.error("m_Server.reset(): %s", e.what());
            pause(worker);
            continue;
        } catch (...) {
            m_Log.error("m_Server.reset(): unknown exception");
            pause(worker);
            continue;
        }
        // One address per attempt; the name is resolved again once each was tried.
        if (next >= endpoints.size()) {
            next = 0;
            error = resolve(worker, resolver, endpoints);
            if (worker.isStopRequested())
                break;
            if (error) {
                m_Log.error("resolver.resolve(): %s",
                            boost::system::system_error(error, "resolve").what());
                pause(worker);
                continue;
            }
        }
        const tcp::endpoint endpoint = endpoints[next++];
        try {
            error = connect(worker, endpoint);
        } catch (const std::exception& e) {
            m_Log.error("m_Server->connect(): %s", e.what());
            pause(worker);
            continue;
        } catch (...) {
            m_Log.error("m_Server->connect(): unknown exception");
            pause(worker);
            continue;
        }
        if (worker.isStopRequested())
            break;
        if (error) {
            m_Log.warn(failLimiter.get(), "failed to connect to %s:%d (%s)", m_Host.c_str(), port,
                       error.message().c_str());
            try {
                m_Server->close();
            } catch (const std::exception& e) {
                m_Log.error("m_Server->close(): %s", e.what());
            } catch (...) {
                m_Log.error("m_Server->close(): unknown exception");
            }
        } else {
            m_Log.debug("Connected to %s:%d", m_Host.c_str(), port);
            tryLimiter = std::make_unique<log::LimitExponentially>();
            failLimiter = std::make_unique<log::LimitExponentially>();
            serveConnection(worker);
            // A finished adapter makes no new connection before it is stopped.
            if (m_FinishRequested.load())
                break;
        }
        pause(worker);
    }
    // Stopped: no descriptor stays open and no wait stays armed until the next start.
    closeSocket();
    m_PauseTimer.cancel();
    m_Wake.cancel();
    m_AcknowledgeTimer.cancel();
    m_FinishTimer.cancel();
    m_WorkerId.store(std::thread::id());
    return false;
}

bool BoostSocketClientAdapter::runUntil(IThread& worker, const bool& done) {
    // The stop flag is set before the loop is stopped, so a stop that comes between the
    // restart and the test below is seen by the test, and one after it by run_one.
    m_IoService.restart();
    while (!done && !worker.isStopRequested()) {
        if (m_IoService.run_one() == 0)
            break;
    }
    return done;
}

error_code BoostSocketClientAdapter::resolve(IThread& worker, tcp::resolver& resolver,
                                             std::vector<tcp::endpoint>& endpoints) {
    endpoints.clear();
    auto step = boost::make_shared<Completion>();
    // A lookup runs on the loop's own resolver thread, so that a stop need not wait for it.
    resolver.async_resolve(m_Host, std::to_string(m_Port), tcp::resolver::numeric_service,
                           [step](const error_code& error, tcp::resolver::results_type results) {
                               step->error = error;
                               for (const auto& entry : results)
                                   step->endpoints.push_back(entry.endpoint());
                               step->done = true;
                           });
    if (!runUntil(worker, step->done))
        return boost::asio::error::operation_aborted;
    if (!step->error && step->endpoints.empty())
        return boost::asio::error::host_not_found;
    endpoints.swap(step->endpoints);
    return step->error;
}

error_code BoostSocketClientAdapter::connect(IThread& worker, const tcp::endpoint& endpoint) {
    m_Server->open(endpoint.protocol());
    // Not inherited by programs the process starts: they would keep the connection open.
    ::fcntl(m_Server->native_handle(), F_SETFD, FD_CLOEXEC);
    auto step = boost::make_shared<Completion>();
    m_Server->async_connect(endpoint, [step](const error_code& error) {
        step->error = error;
        step->done = true;
    });
    if (!runUntil(worker, step->done))
        return boost::asio::error::operation_aborted;
    return step->error;
}

void BoostSocketClientAdapter::serveConnection(IThread& worker) {
    // The kernel's count of acknowledged bytes starts with the connection's SYN.
    uint64_t base = 0;
    m_AcknowledgedBase =
        acknowledgedBytes(m_Server->native_handle(), base) ? static_cast<int64_t>(base) : -1;
    m_Acknowledged = 0;
    m_Written = 0;
    m_AcknowledgeWait = kFirstAcknowledgeWait;
    {
        ScopedLock lock(m_Mutex);
        m_Connected = true;
        SpinLock::Guard writeState(m_WriteState);
        m_Accepting.store(!m_Finishing);
    }
    m_Serving = true;
    m_ConnectionLost = false;
    bool failed = false;
    try {
        // Connected before the client hears of it, so that it may send from onConnect.
        if (SocketClient* client = m_Client.load())
            client->onConnect();
        startRead(m_Generation);
        runUntil(worker, m_ConnectionLost);
    } catch (const std::exception& e) {
        m_Log.error("boost::asio::async_read()++: %s", e.what());
        failed = true;
    } catch (...) {
        m_Log.error("boost::asio::async_read()++: unknown exception");
        failed = true;
    }
    const bool unacknowledged = endConnection();
    if (SocketClient* client = m_Client.load())
        client->onDisconnect();
    error_code error;
    if (unacknowledged && m_Server->is_open()) {
        // What the peer did not acknowledge is counted as lost: a reset instead of a close
        // makes sure that it never arrives after all.
        m_Server->set_option(tcp::socket::linger(true, 0), error);
        error.clear();
    } else if (!failed) {
        if (m_Server->is_open())
            m_Server->shutdown(tcp::socket::shutdown_both, error);
        else
            error = boost::asio::error::bad_descriptor;
        // A peer that reset the connection leaves nothing to shut down: not an error worth a
        // record on every reconnection.
        if (error && error != boost::asio::error::not_connected)
            m_Log.error("socket.shutdown error: %s", error.message().c_str());
        error.clear();
    }
    m_Server->close(error);
    if (error && !failed)
        m_Log.error("socket.close error: %s", error.message().c_str());
    m_Serving = false;
    if (m_FinishRequested.load())
        signalFinished();
}

bool BoostSocketClientAdapter::endConnection() {
    {
        ScopedLock lock(m_Mutex);
        m_Connected = false;
        ++m_Generation;
    }
    m_FinishTimer.cancel();
    m_AcknowledgeTimer.cancel();
    // The kernel's last word on what arrived. The messages of the lost connection are dropped;
    // the late completion of its write is recognised by the generation, and its messages are
    // counted here already.
    const uint64_t bytes = acknowledged();
    size_t dropped = 0;
    {
        SpinLock::Guard writeState(m_WriteState);
        m_Accepting.store(false);
        forgetAcknowledged(bytes);
        const size_t unwritten = m_Queued.clear() + m_WritingMessages;
        addPendingWrites(-static_cast<int>(unwritten));
        m_UnseenBytes = 0;
        dropped = m_Unacknowledged.size();
        m_DroppedWrites += dropped;
        m_Unacknowledged.clear();
        m_UnacknowledgedCount.store(0);
        m_ForgottenBytes = 0;
        m_Writing = false;
        m_WritingMessages = 0;
    }
    // Whoever waits for room is refused now: the connection that would make it is gone.
    wakeWaiters();
    return dropped > 0;
}

void BoostSocketClientAdapter::closeSocket() {
    if (m_Server) {
        error_code ignored;
        m_Server->close(ignored);
    }
}

uint64_t BoostSocketClientAdapter::acknowledged() {
    uint64_t bytes = 0;
    if (m_AcknowledgedBase < 0) {
        // The kernel does not say: what it took counts as delivered.
        m_Acknowledged = m_Written;
    } else if (m_Server && m_Server->is_open() &&
               acknowledgedBytes(m_Server->native_handle(), bytes) &&
               bytes >= static_cast<uint64_t>(m_AcknowledgedBase)) {
        m_Acknowledged =
            std::max(m_Acknowledged, bytes - static_cast<uint64_t>(m_AcknowledgedBase));
    }
    return m_Acknowledged;
}

void BoostSocketClientAdapter::forgetAcknowledged(uint64_t bytes) {
    while (m_Unacknowledged.size() > 0 && m_ForgottenBytes + m_Unacknowledged.front() <= bytes) {
        m_ForgottenBytes += m_Unacknowledged.front();
        m_Unacknowledged.pop();
    }
    m_UnacknowledgedCount.store(static_cast<unsigned int>(m_Unacknowledged.size()),
                                std::memory_order_relaxed);
}

void BoostSocketClientAdapter::awaitAcknowledgements() {
    if (!m_Serving)
        return;
    const uint64_t bytes = acknowledged();
    {
        SpinLock::Guard writeState(m_WriteState);
        const size_t before = m_Unacknowledged.size();
        forgetAcknowledged(bytes);
        if (m_Unacknowledged.size() == 0) {
            m_AcknowledgeWait = kFirstAcknowledgeWait;
            return;
        }
        // While acknowledgements come, they are looked for soon again.
        m_AcknowledgeWait = m_Unacknowledged.size() < before
                                ? kFirstAcknowledgeWait
                                : std::min(m_AcknowledgeWait * 2, kLongestAcknowledgeWait);
    }
    m_AcknowledgeTimer.expires_after(m_AcknowledgeWait);
    const unsigned int generation = m_Generation;
    m_AcknowledgeTimer.async_wait([this, generation](const error_code& error) {
        if (!error && generation == m_Generation)
            awaitAcknowledgements();
    });
}

void BoostSocketClientAdapter::pause(IThread& worker) {
    auto step = boost::make_shared<Completion>();
    m_PauseTimer.expires_after(kReconnectPause);
    m_PauseTimer.async_wait([step](const error_code&) { step->done = true; });
    runUntil(worker, step->done);
}

void BoostSocketClientAdapter::startRead(unsigned int generation) {
    m_Server->async_read_some(boost::asio::buffer(m_ReceiveBuffer),
                              [this, generation](const error_code& error, size_t count) {
                                  onRead(generation, error, count);
                              });
}

void BoostSocketClientAdapter::onRead(unsigned int generation, const error_code& error,
                                      size_t count) {
    if (generation != m_Generation)
        return;
    if (error) {
        // Whatever ended the reading ends the connection: one that is no longer read is
        // rebuilt rather than kept for ever.
        if (!isOrdinaryLoss(error))
            m_Log.error("async_read error: %s", error.message().c_str());
        m_ConnectionLost = true;
        return;
    }
    if (SocketClient* client = m_Client.load())
        client->onReceive(m_ReceiveBuffer, count);
    if (!m_Server)
        return;
    try {
        startRead(generation);
    } catch (const std::exception& e) {
        m_Log.error("boost::asio::async_read(): %s", e.what());
        m_ConnectionLost = true;
    } catch (...) {
        m_Log.error("boost::asio::async_read(): unknown exception");
        m_ConnectionLost = true;
    }
}

size_t BoostSocketClientAdapter::flushRound() {
    boost::shared_ptr<MessageChunks::Batch> batch;
    unsigned int messages = 0;
    size_t found = 0;
    {
        SpinLock::Guard writeState(m_WriteState);
        found = m_UnseenBytes;
        m_UnseenBytes = 0;
        batch = takeBatch();
        messages = m_WritingMessages;
    }
    if (batch)
        writeBatch(batch, messages);
    else if (found == 0)
        awaitAcknowledgements();
    return found;
}

bool BoostSocketClientAdapter::hasUnseenMessages() {
    SpinLock::Guard writeState(m_WriteState);
    return m_UnseenBytes > 0;
}

boost::shared_ptr<MessageChunks::Batch> BoostSocketClientAdapter::takeBatch() {
    if (m_Writing || m_Queued.empty() || !m_Connected || !m_Server)
        return boost::shared_ptr<MessageChunks::Batch>();
    auto batch = boost::make_shared<MessageChunks::Batch>();
    m_WritingMessages = m_Queued.take(*batch, kMaxWriteBytes);
    m_Writing = true;
    return batch;
}

void BoostSocketClientAdapter::writeBatch(const boost::shared_ptr<MessageChunks::Batch>& batch,
                                          unsigned int messages) {
    const unsigned int generation = m_Generation;
    boost::asio::async_write(
        *m_Server, MessageChunks::buffers(*batch),
        [this, batch, messages, generation](const error_code& error, size_t bytes) {
            onWritten(generation, batch, messages, error, bytes);
        });
}

void BoostSocketClientAdapter::onWritten(unsigned int generation,
                                         const boost::shared_ptr<MessageChunks::Batch>& batch,
                                         unsigned int messages, const error_code& error,
                                         size_t bytes) {
    if (generation != m_Generation)
        return;  // counted when its connection ended
    m_Written += bytes;
    const uint64_t acknowledgedBytes = error ? 0 : acknowledged();
    boost::shared_ptr<MessageChunks::Batch> next;
    unsigned int nextMessages = 0;
    {
        SpinLock::Guard writeState(m_WriteState);
        addPendingWrites(-static_cast<int>(messages));
        m_Writing = false;
        m_WritingMessages = 0;
        // A failed write's messages stay unacknowledged: the end of the connection counts them.
        if (!error) {
            m_Queued.recycle(*batch);
            forgetAcknowledged(acknowledgedBytes);
            next = takeBatch();
            nextMessages = m_WritingMessages;
        }
    }
    wakeWaiters();
    if (error) {
        if (!isOrdinaryLoss(error))
            m_Log.error("async_write error: %s", error.message().c_str());
        m_ConnectionLost = true;
        return;
    }
    if (next)
        writeBatch(next, nextMessages);
    else
        awaitAcknowledgements();
}

}  // namespace qel::base::os
