#pragma once

#include <atomic>
#include <map>
#include <string>
#include <typeinfo>
#include <vector>

#include <boost/asio/io_service.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>

#include <qel/base/log/Context.h>

#include "os/IThread.h"
#include "os/MessageChunks.h"
#include "os/ReportLimiter.h"
#include "os/SocketServerAdapter.h"

namespace qel::base::os {

// The SocketServerAdapter of the library, on a boost.asio event loop run by one IThread.
// Construction throws boost::system::system_error when the listening socket cannot be opened;
// SocketServerAdapter::create turns that into an empty pointer.
class BoostSocketServerAdapter : public SocketServerAdapter {
public:
    enum SocketTransferMode {
        STM_SYNC = 0,
        STM_ASYNC = 1,
        STM_ASYNC_QUEUE = 2,
        STM_ASYNC_THREAD = 3,
    };

    // One accepted client.
    class TcpConnection : public boost::enable_shared_from_this<TcpConnection> {
    public:
        static constexpr size_t kReceiveBufferSize = 2048;

        TcpConnection(BoostSocketServerAdapter* adapter, int clientId);

        BoostSocketServerAdapter* m_Adapter;
        boost::asio::ip::tcp::socket m_Socket;
        char m_ReceiveBuffer[kReceiveBufferSize];
        int m_ClientId;
        // Guards the write state below between the thread that sends (which holds the
        // receiver's mutex as well) and the worker, which takes only this: the worker then never
        // waits for the receiver's mutex, and a thread that logs never has to wake it through
        // the kernel.
        SpinLock m_WriteState;
        // Messages in the write in progress, 0 when none (one write at a time).
        std::atomic<int> m_PendingWrites;
        // Messages waiting for the next write, oldest first.
        MessageChunks m_Queued;
        // The messages of the write in progress.
        MessageChunks::Batch m_Writing;
        // Set when a synchronous write ran out of time: the client is being dropped, and the
        // worker removes it once its read sees the shut-down socket.
        std::atomic<bool> m_Dropped;
    };

    BoostSocketServerAdapter(const std::type_info& ownerType, unsigned short port,
                             int maxPendingWrites);
    ~BoostSocketServerAdapter() override;

    void start(SocketServer* server, bool runThread) override;
    void runServiceThread() override;
    void stop() override;
    size_t clientCount() override;
    void send(int clientId, const char* data, size_t length) override;
    void disconnect(int clientId) override;
    unsigned long droppedWrites() override { return m_DroppedWrites.load(); }
    size_t pendingWrites() override;

    SocketTransferMode transferMode() const { return m_TransferMode; }
    // "BoostSocketServerAdapter|<port>", the suffix of the adapter's context name.
    static std::string contextSuffix(unsigned short port);

protected:
    // The lock of the client table and the write queues: the receiver's mutex.
    Mutex& lockMutex() { return m_Server ? m_Server->mutex() : m_NoReceiverMutex; }
    void startAccept();
    void handleAccept(const boost::shared_ptr<TcpConnection>& connection,
                      const boost::system::error_code& error);
    void startRead(const boost::shared_ptr<TcpConnection>& connection);
    void handleRead(const boost::shared_ptr<TcpConnection>& connection,
                    const boost::system::error_code& error, size_t count);
    // Under the receiver's mutex.
    void removeConnection(const boost::shared_ptr<TcpConnection>& connection);
    void sendSynchronously(TcpConnection& connection, const char* data, size_t length);
    // The messages a client's bound counts: those waiting, and in STM_ASYNC those being
    // written. Takes the connection's write-state lock.
    size_t heldMessages(TcpConnection& connection);
    // Makes sure the worker looks for messages to write soon, waking it only when it is not
    // looking already.
    void scheduleFlush();
    // On the worker: starts a write for every client with messages waiting and none in
    // progress; looks again a tick later while messages keep coming.
    void flush();
    // With the connection's write-state lock, on the worker: moves the oldest queued messages
    // into the write in progress; false when nothing is queued.
    bool takeBatch(TcpConnection& connection);
    // On the worker, with the lock released: writes the messages taken by takeBatch.
    void writeBatch(const boost::shared_ptr<TcpConnection>& connection);
    void handleWrite(const boost::shared_ptr<TcpConnection>& connection,
                     const boost::system::error_code& error);
    bool serviceFunction();

    SocketServer* m_Server;
    log::ContextStandard m_Log;
    boost::asio::io_service m_IoService;
    boost::asio::ip::tcp::acceptor m_Acceptor;
    std::map<int, boost::shared_ptr<TcpConnection>> m_Clients;
    int m_NextClientId;
    boost::shared_ptr<IThread> m_WorkerThread;
    int m_MaxPendingWrites;
    SocketTransferMode m_TransferMode;
    // Delays the next accept after a failed one (for instance no descriptor left), so that a
    // connection waiting in the backlog does not turn the worker into a busy loop.
    boost::asio::steady_timer m_AcceptRetryTimer;
    // Set by stop(); from then on nothing reaches the receiver.
    std::atomic<bool> m_Stopped;
    // The lock while no receiver is attached.
    Mutex m_NoReceiverMutex;
    std::atomic<unsigned long> m_DroppedWrites{0};
    // The worker has been asked to flush or its tick is armed, so senders need not wake it.
    std::atomic<bool> m_FlushScheduled;
    // Whether a write was started since the last tick.
    std::atomic<bool> m_WroteSinceTick;
    // Worker only: the connections in m_Clients, which the flush walks without the receiver's
    // mutex (a sender holds it most of the time while messages flow), and the ticks in a row
    // that found nothing to start.
    std::vector<boost::shared_ptr<TcpConnection>> m_Writers;
    unsigned int m_IdleTicks;
    boost::asio::steady_timer m_FlushTimer;
    // A peer that connects and closes in a loop costs a few accept reports a second.
    ReportLimiter m_AcceptReports{10, 1000};
};

}  // namespace qel::base::os
